/*
 * Drives a text entry through a headless canvas: taps, drags, typed text and named keys go in at
 * the canvas, and the results are read back as text, caret column, selection, clipboard content
 * and drawn nodes. Apart from the subclass test, the tests start from EntryScene, whose
 * constructor taps the entry so that it holds the focus before the first key arrives. Expected
 * positions are computed from theme sizes and measured text, not from fixed glyph widths.
 */
#include <gtest/gtest.h>

#include "probe.h"

namespace ql::gui {
namespace {

using namespace testing;
namespace hl = headless;

// The entry covers x 10 to 210 and y 10 to 46, so the constructor's tap at (20, 20) lands inside
// and focuses it. The callbacks capture this, so a scene must stay where it was constructed.
struct EntryScene : Scene {
  std::shared_ptr<Entry> e = Place(std::make_shared<Entry>(), 10, 10, 200, 36);
  std::vector<std::string> changes, submits;
  EntryScene() {
    e->OnChanged = [this](const std::string& t) { changes.push_back(t); };
    e->OnSubmitted = [this](const std::string& t) { submits.push_back(t); };
    Set(std::make_shared<Container>(nullptr, Objects{e}));
    hl::Tap(canvas, {20, 20});
  }
  void key(const char* k, uint32_t mods = 0) { hl::Key(canvas, k, mods); }
};

TEST(Entry, TypingEditingAndSubmitting) {
  EntryScene s;
  ASSERT_TRUE(s.e->HasFocus());
  hl::Type(s.canvas, "hello");
  EXPECT_EQ(s.e->GetText(), "hello");
  EXPECT_EQ(s.changes.back(), "hello");
  // One report per typed character, not one per call of Type.
  EXPECT_EQ(s.changes.size(), 5u);
  s.key("Left");
  s.key("Left");
  // Two Lefts move the caret from 5 to 3, between "hel" and "lo".
  hl::Type(s.canvas, "X");
  EXPECT_EQ(s.e->GetText(), "helXlo");
  s.key("BackSpace");
  s.key("Delete");
  EXPECT_EQ(s.e->GetText(), "helo");  // BackSpace took the X, Delete the 'l' after the caret
  size_t n = s.changes.size();
  s.key("Home");
  s.key("BackSpace");  // nothing before the caret: no change is reported
  s.key("End");
  s.key("Delete");
  EXPECT_EQ(n, s.changes.size());
  s.key("End");
  // Return and the keypad's Enter both submit, and submitting leaves the text in place, so the
  // same string is recorded twice.
  s.key(kKeyReturn);
  s.key(kKeyEnter);
  EXPECT_EQ(s.submits, (std::vector<std::string>{s.e->GetText(), s.e->GetText()}));
}

TEST(Entry, CharactersAreCodePoints) {
  EntryScene s;
  // Four code points, but eight bytes in UTF-8. Two Lefts put the caret at 2, and BackSpace must
  // remove all three bytes of the second character, leaving the caret at column 1.
  hl::Type(s.canvas, "设备ab");
  s.key("Left");
  s.key("Left");
  s.key("BackSpace");
  EXPECT_EQ(s.e->GetText(), "设ab");
  EXPECT_EQ(s.e->CursorColumn(), 1u);
}

TEST(Entry, SelectionCopyCutAndPasteUseTheClipboard) {
  EntryScene s;
  hl::Type(s.canvas, "com.example.app");
  s.key("Left", kModShift);
  s.key("Left", kModShift);
  s.key("Left", kModShift);
  EXPECT_EQ(s.e->SelectedText(), "app");
  s.key("C", kModControl);
  EXPECT_EQ(s.win->GetClipboard().Content(), "app");
  s.key("A", kModControl);
  EXPECT_EQ(s.e->SelectedText(), "com.example.app");
  s.key("X", kModControl);
  EXPECT_EQ(s.e->GetText(), "");
  EXPECT_EQ(s.win->GetClipboard().Content(), "com.example.app");

  // A CR LF pair counts as one break, so it yields one space, and the final LF yields the trailing
  // one.
  s.win->GetClipboard().SetContent("two\r\nlines\n");
  s.key("V", kModControl);
  EXPECT_EQ(s.e->GetText(), "two lines ");  // one line: breaks become spaces
  // Typing over a selection replaces it.
  s.key("Home");
  s.key("End", kModShift);
  hl::Type(s.canvas, "k");
  EXPECT_EQ(s.e->GetText(), "k");
  // Left without Shift collapses the selection to its start.
  s.e->SetText("abcd");
  // The caret goes from 4 to 2 with the selection behind it. The plain Left then stays at 2; a
  // normal step would have gone on to 1.
  s.key("Left", kModShift);
  s.key("Left", kModShift);
  s.key("Left");
  EXPECT_EQ(s.e->CursorColumn(), 2u);
  EXPECT_EQ(s.e->SelectedText(), "");
}

TEST(Entry, PointerPlacesTheCaretAndDragSelects) {
  EntryScene s;
  s.e->SetText("abcdefgh");
  float pad = ThemeSize(kSizeInnerPadding);
  float x = 10 + pad;  // the entry's text starts here
  float w4 = MeasureText("abcd", ThemeSize(kSizeText)).width;
  float w6 = MeasureText("abcdef", ThemeSize(kSizeText)).width;
  // Half a unit past the measured width of "abcd" is still nearest to the boundary at column 4.
  hl::Tap(s.canvas, {x + w4 + 0.5f, 25});
  EXPECT_EQ(s.e->CursorColumn(), 4u);
  hl::Drag(s.canvas, {x + 0.5f, 25}, {x + w6 + 0.5f, 25});
  EXPECT_EQ(s.e->SelectedText(), "abcdef");
  hl::Tap(s.canvas, {200, 25});  // beyond the text: the end
  EXPECT_EQ(s.e->CursorColumn(), 8u);
}

TEST(Entry, PlaceholderShowsOnlyWhileEmpty) {
  EntryScene s;
  s.e->SetPlaceholder("com.example.app");
  // Walks the drawn tree anew on each call. Index 0 is the entry's own text and index 1 the
  // placeholder, which stays in the tree when it is hidden.
  auto texts = [&] {
    std::vector<std::pair<std::string, bool>> out;
    for (auto& n : hl::Flatten(hl::DumpTree(s.canvas))) {
      if (n["kind"] == "text") out.emplace_back(n["text"], n["visible"]);
    }
    return out;
  };
  EXPECT_EQ(texts()[1], (std::pair<std::string, bool>{"com.example.app", true}));
  hl::Type(s.canvas, "x");
  EXPECT_EQ(texts()[0].first, "x");
  EXPECT_FALSE(texts()[1].second);
  EXPECT_GE(s.e->MinSize().width, MeasureText("com.example.app", ThemeSize(kSizeText)).width);
}

TEST(Entry, SubclassMayTakeKeysFirst) {
  struct EscEntry : Entry {
    int escapes = 0;
    void TypedKey(const KeyEvent& ev) override {
      if (ev.name == kKeyEscape) {
        escapes++;
        return;
      }
      Entry::TypedKey(ev);
    }
  };
  Scene s;
  auto e = Place(std::make_shared<EscEntry>(), 0, 0, 200, 36);
  std::vector<std::string> submitted;
  e->OnSubmitted = [&](const std::string& t) { submitted.push_back(t); };
  s.Set(std::make_shared<Container>(nullptr, Objects{e}));
  // A plain Scene does not tap anything, so the focus has to be given here before typing.
  s.canvas.Focus(e);
  hl::Type(s.canvas, "id");
  hl::Key(s.canvas, kKeyEscape);
  hl::Key(s.canvas, kKeyReturn);
  EXPECT_EQ(e->escapes, 1);
  EXPECT_EQ(submitted, (std::vector<std::string>{"id"}));
}

TEST(Entry, DisabledEntryTakesNoFocusOrInput) {
  EntryScene s;
  hl::Type(s.canvas, "a");
  s.e->Disable();
  EXPECT_EQ(s.canvas.Focused(), nullptr);
  hl::Tap(s.canvas, {20, 20});
  EXPECT_EQ(s.canvas.Focused(), nullptr);
  s.canvas.Focus(s.e);
  EXPECT_EQ(s.canvas.Focused(), nullptr);
  s.e->Enable();
  // x 200 lies beyond the "a", so the caret is at the end and "b" is appended.
  hl::Tap(s.canvas, {200, 20});
  hl::Type(s.canvas, "b");
  EXPECT_EQ(s.e->GetText(), "ab");
}

TEST(Entry, LongTextScrollsSoTheCaretStaysVisible) {
  EntryScene s;
  std::string longText(80, 'w');
  s.e->SetText(longText);
  // The caret is at the end; its drawn rectangle must lie inside the entry.
  auto nodes = hl::Flatten(hl::DumpTree(s.canvas));
  // This refers into nodes, so it must not be used once nodes is assigned again below; the later
  // check calls back() afresh.
  auto& caret = nodes.back();
  ASSERT_EQ(caret["kind"], "rect");
  float cx = caret["frame"][0];
  EXPECT_GT(cx, 10);
  EXPECT_LT(cx, 210);
  s.key("Home");
  nodes = hl::Flatten(hl::DumpTree(s.canvas));
  EXPECT_NEAR(nodes.back()["frame"][0].get<float>(), 10 + ThemeSize(kSizeInnerPadding) - 1, 0.01);
}

}  // namespace
}  // namespace ql::gui
