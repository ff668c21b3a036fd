/*
 * Drives modal sheets in a headless window and checks their layout, looks, keys, lifetime and
 * threading. The usual path is to show a sheet, call settle so that the queued canvas work runs,
 * then look at the topmost overlay or at a dump of its tree and send it keys or taps. Closing on
 * the UI thread takes effect at once, whereas work from another thread waits for settle. The
 * scrim's fade follows the app's clock, which the test moves by hand. The language flag is shared
 * by the whole process, so the fixture saves and restores it.
 */
#include "src/ui/sheet.h"

#include <thread>

#include <gtest/gtest.h>

#include "src/ui/lang.h"
#include "tests/src/ui/headless_fixture.h"

namespace ui {
namespace {

using testing::hex;
using testing::json;
namespace g = ql::gui;
namespace hl = ql::gui::headless;
using std::chrono::milliseconds;

// Gives each test a plain page as content and language 0, in which the OK button reads 确定; several
// tests find the button by that text.
class SheetTest : public testing::HeadlessTest {
 protected:
  void SetUp() override {
    HeadlessTest::SetUp();
    savedLang_ = globalLang.load();
    globalLang.store(0);
    auto bg = roundRect(ColorAppBg, 0);
    win->SetContent(bg);
  }
  void TearDown() override {
    globalLang.store(savedLang_);
    HeadlessTest::TearDown();
  }

  // Counts the open layers; a message over another sheet makes 2.
  std::size_t overlays() { return canvas().Overlays().List().size(); }

  // Null when the topmost overlay is not a ModalSheet, so callers assert on it before they use it.
  std::shared_ptr<ModalSheet> top() {
    return std::dynamic_pointer_cast<ModalSheet>(canvas().Overlays().Top());
  }

  // A card of a fixed minimum size.
  static g::ObjectPtr cardOf(float w, float h) {
    // The sheet keeps the minimum height but chooses the width itself: a card with a minimum of
    // 100 by 200 becomes 400 by 200 in a wide window.
    auto r = roundRect(ColorSurface, 0);
    r->SetMinSize({w, h});
    return r;
  }

  int32_t savedLang_ = 0;
};

TEST_F(SheetTest, CardWidthAndCentring) {
  // The wanted width is the smaller of 400 and the window width less 32, but at least 0: 300 gives
  // 268 and 20 gives 0. Each position is half of what is left, rounded: (500 - 200) / 2 = 150, and
  // (500 - 700) / 2 = -100 for the card that is too tall.
  struct Case {
    g::Size window;
    float cardH;
    float wantW, wantX, wantY;
  } cases[] = {
      {{300, 500}, 200, 268, 16, 150},    // narrow: 16 units of scrim on each side
      {{1000, 600}, 200, 400, 300, 200},
      {{1001, 601}, 200, 400, 301, 201},  // 300.5 and 200.5 round away from zero
      {{20, 500}, 100, 0, 10, 200},       // never negative
      {{800, 500}, 700, 400, 200, -100},  // taller than the window: centred, cut at both ends
  };
  for (const Case& c : cases) {
    auto m = NewModalSheet(cardOf(100, c.cardH), 400, ColorScrim, nullptr);
    // The modal is laid out directly, without being shown, so window sizes can be tried that the
    // test window never takes.
    m->Resize(c.window);
    EXPECT_FLOAT_EQ(m->card->GetSize().width, c.wantW) << c.window.width;
    EXPECT_FLOAT_EQ(m->card->GetSize().height, c.cardH) << c.window.width;
    EXPECT_EQ(m->card->GetPosition(), (g::Position{c.wantX, c.wantY})) << c.window.width;
    EXPECT_EQ(m->scrim->GetSize(), c.window);
    // The minimum is that of the card alone, even where the card is laid out wider or narrower.
    EXPECT_EQ(m->MinSize(), (g::Size{100, c.cardH}));
  }
}

TEST_F(SheetTest, MessageSheetLooksByTone) {
  // What depends on the tone: the icon, the disc behind it and the fill of the OK button, which
  // differs from the brand colour only for danger.
  struct Case {
    Tone tone;
    const char* resource;
    Color disc, okFill;
  } cases[] = {
      {ToneDanger, "error-ef4444.svg", ColorDangerSoft, ColorDanger},
      {ToneInfo, "info-4c7cff.svg", ColorBrandSoft, ColorBrand},
      {ToneSuccess, "check-circle-22c55e.svg", palette(ToneSuccess).bg, ColorBrand},
      {ToneWarning, "warning-f59e0b.svg", palette(ToneWarning).bg, ColorBrand},
      {ToneNeutral, "info-94a3b8.svg", ColorSurfaceHover, ColorBrand},
  };
  for (const Case& c : cases) {
    auto sheet = showMessage(win.get(), c.tone, "导出失败", "权限不足");
    settle();
    auto m = top();
    ASSERT_TRUE(m);
    // The handle returned to the caller and the layer on the overlay stack must be the same sheet.
    EXPECT_EQ(sheet->modal(), m);
    const auto all = nodes(*m);
    EXPECT_EQ(find(all, "image")["resource"], c.resource) << c.tone;
    bool discFound = false;
    for (const json& n : all) {
      // The disc has no name in the dump, so it is found by its radius: a rect 40 wide with radius
      // 20 is a circle.
      if (n.value("kind", "") == "rect" && n.value("radius", 0.0f) == 20) {
        EXPECT_EQ(n["fill"], hex(c.disc)) << c.tone;
        EXPECT_EQ(n["frame"][2].get<float>(), 40);
        discFound = true;
      }
    }
    // Without the flag the loop would pass silently if no rect of that radius existed.
    EXPECT_TRUE(discFound) << c.tone;
    const json title = find(all, "text", "导出失败");
    EXPECT_EQ(title["color"], hex(ColorInk));
    EXPECT_EQ(title["textSize"].get<float>(), 16);
    EXPECT_EQ(find(all, "text", "权限不足")["color"], hex(ColorInkSoft));
    const json ok = find(all, "text", "确定");
    ASSERT_FALSE(ok.is_null());
    // The OK button's background is the rect of radius 8.
    bool okFound = false;
    for (const json& n : all) {
      if (n.value("kind", "") == "rect" && n.value("radius", 0.0f) == 8) {
        EXPECT_EQ(n["fill"], hex(c.okFill)) << c.tone;
        // Right edge of the card less the 24 inset.
        const json card = find(all, "ui::TappableContainer");
        // frame holds x, y, width and height, so x + width is the button's right edge; it must
        // meet the card's right edge less the inset.
        EXPECT_FLOAT_EQ(n["frame"][0].get<float>() + n["frame"][2].get<float>(),
                        card["frame"][0].get<float>() + 400 - 24);
        okFound = true;
      }
    }
    EXPECT_TRUE(okFound);
    // Each round closes its sheet, so the next one finds its own sheet on top.
    sheet->Close();
  }
  EXPECT_EQ(overlays(), 0u);
}

TEST(MessageLines, CapAndParagraphs) {
  auto app = ql::gui::App::NewHeadless();  // text measuring only
  std::string forty;
  for (int i = 1; i <= 40; ++i) forty += "line " + std::to_string(i) + "\n";
  // Drops the last line feed, so the text is exactly 40 paragraphs without an empty one at the
  // end.
  forty.pop_back();
  auto lines = messageLines(forty);
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0], "line 1");
  EXPECT_EQ(lines[12], "line 13");
  EXPECT_EQ(lines[13], "…");

  std::string fourteen;
  // The boundary case: exactly 14 lines fit and must not lose the last one to an ellipsis.
  for (int i = 1; i <= 14; ++i) fourteen += "l" + std::to_string(i) + (i < 14 ? "\n" : "");
  lines = messageLines(fourteen);
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[13], "l14");

  // An empty paragraph keeps a line of its own, so the blank line in the message stays visible.
  EXPECT_EQ(messageLines("安装失败:\n\n设备已断开"), (std::vector<std::string>{"安装失败:", "", "设备已断开"}));

  // An error that carries a long hex blob: wrapped only as far as it is shown.
  lines = messageLines("failed: " + std::string(200000, 'a'));
  // The blob has no space to break at, so it starts on its own line after "failed:" and is cut by
  // width: one line, 12 full ones and the ellipsis make 14.
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0], "failed:");
  EXPECT_EQ(lines[13], "…");
  for (int i = 1; i < 13; ++i) EXPECT_LE(ql::gui::MeasureText(lines[i], 13).width, 298);
}

TEST_F(SheetTest, KeysTapsAndOkCloseTheMessage) {
  // All three keys close a message that has no handler of its own.
  for (const char* key : {"Return", "KP_Enter", "Escape"}) {
    showMessage(win.get(), ToneInfo, "提示", "没有连接的设备");
    settle();
    ASSERT_EQ(overlays(), 1u) << key;
    hl::Key(canvas(), key);
    EXPECT_EQ(overlays(), 0u) << key;
    hl::Key(canvas(), key);  // nothing open any more
    EXPECT_EQ(overlays(), 0u);
  }
  // Checks nothing but that a key with no sheet open does no harm.
  hl::Key(canvas(), "A");

  showMessage(win.get(), ToneInfo, "提示", "没有连接的设备");
  settle();
  auto card = top()->card;
  const g::Position c = card->GetPosition();
  // 10 units inside the corner is on the card but clear of its text and button. The tap must be
  // swallowed by the card and not fall through to the scrim, which would close the sheet.
  hl::Tap(canvas(), {c.x + 10, c.y + 10});  // on the card
  EXPECT_EQ(overlays(), 1u);
  hl::Key(canvas(), "Space");  // other keys are ignored
  EXPECT_EQ(overlays(), 1u);
  hl::Tap(canvas(), {5, 5});  // on the scrim
  EXPECT_EQ(overlays(), 0u);

  showMessage(win.get(), ToneDanger, "错误", "x");
  settle();
  // Tap the middle of the OK label.
  bool tapped = false;
  // The button is found through the dump of the whole canvas, and the tap goes to the middle of
  // its label: x + width / 2, y + height / 2.
  for (const auto& n : hl::Flatten(hl::DumpTree(canvas()))) {
    if (n.value("text", "") == "确定") {
      tapped = true;
      hl::Tap(canvas(), {n["frame"][0].get<float>() + n["frame"][2].get<float>() / 2,
                         n["frame"][1].get<float>() + n["frame"][3].get<float>() / 2});
      break;
    }
  }
  // If the label were missing, no tap would be sent; this says so plainly instead of leaving a
  // sheet count to puzzle over.
  ASSERT_TRUE(tapped);
  EXPECT_EQ(overlays(), 0u);
}

TEST_F(SheetTest, CloseOnceAndHandleLifetime) {
  auto never = NewSheet(win.get(), 400);
  // Closing a sheet that was never shown does nothing, even twice, and it does not count as
  // closed.
  never->Close();
  never->Close();
  EXPECT_FALSE(never->closed());
  EXPECT_EQ(overlays(), 0u);

  // A weak handle watches the lifetime without extending it; the block below drops the only strong
  // one the test has.
  std::weak_ptr<Sheet> weak;
  {
    auto s = NewSheet(win.get(), 440);
    s->Show(cardOf(100, 100));
    weak = s;
  }
  settle();
  ASSERT_FALSE(weak.expired()) << "a shown sheet lives while it is on the overlay stack";
  auto s = weak.lock();
  s->Close();
  EXPECT_TRUE(s->closed());
  // A second Close must leave the stack alone.
  s->Close();
  EXPECT_EQ(overlays(), 0u);
  s->Show(cardOf(100, 100));  // a closed sheet is not shown again
  EXPECT_EQ(overlays(), 0u);
  // The local handle is the last owner by now, so it has to go before the check.
  s.reset();
  EXPECT_TRUE(weak.expired()) << "nothing keeps a closed sheet alive";

  // The returned handle is dropped in this very statement, so from here on only the overlay stack
  // can keep the sheet alive.
  weak = showMessage(win.get(), ToneSuccess, "导出成功", "ok");
  settle();
  EXPECT_FALSE(weak.expired());
  hl::Key(canvas(), "Escape");
  EXPECT_TRUE(weak.expired());
}

TEST_F(SheetTest, ScrimFadesInOnTheClock) {
  showMessage(win.get(), ToneInfo, "提示", "x");
  settle();
  auto m = top();
  ASSERT_TRUE(m);
  // The colour channels are those of the final scrim from the start; only the alpha runs.
  EXPECT_EQ(m->scrim->fillColor, ColorScrim.WithAlpha(0));
  hl::Advance(*app, milliseconds(75));
  // After 75 ms the fade must be under way but not finished; the next step brings the total to 175
  // ms, by which time it has reached its end.
  const int mid = m->scrim->fillColor.a;
  EXPECT_GT(mid, 0);
  EXPECT_LT(mid, 115);
  hl::Advance(*app, milliseconds(100));
  EXPECT_EQ(m->scrim->fillColor, ColorScrim);
}

// The uninstall sheet's shape: an entry with the focus, Escape closing through onEsc.
struct EntrySheet {
  // submitted counts Return taken by the entry and entered counts Return taken by the sheet, so a
  // test can tell which of the two got the key.
  std::shared_ptr<Sheet> sheet;
  std::shared_ptr<sheetEntry> entry;
  int submitted = 0;
  int entered = 0;
};

// The callbacks hold a raw pointer to the returned struct, so the caller must keep it for as long
// as the sheet can receive keys. It lives on the heap, which keeps its address the same when it is
// handed over.
std::unique_ptr<EntrySheet> showEntrySheet(g::Window* win) {
  auto es = std::make_unique<EntrySheet>();
  es->sheet = NewSheet(win, 440);
  // The entry is shown by the sheet and stores this callback; a strong handle in it could make the
  // two keep each other alive.
  std::weak_ptr<Sheet> weak = es->sheet;
  es->entry = newSheetEntry([weak] {
    if (auto s = weak.lock()) s->Close();
  });
  es->entry->SetPlaceholder("com.example.app");
  EntrySheet* raw = es.get();
  es->entry->OnSubmitted = [raw](const std::string&) { ++raw->submitted; };
  es->sheet->OnEnter = [raw] { ++raw->entered; };
  es->sheet->Show(inset(24, 24, 20, 24, {vstack(0, {newText("应用 Bundle ID", 12, ColorInkSoft), es->entry})}));
  // Focus comes after Show, when the entry is part of an open sheet.
  win->GetCanvas().Focus(es->entry);
  return es;
}

TEST_F(SheetTest, EntryKeepsReturnAndEscapeClosesThroughIt) {
  auto es = showEntrySheet(win.get());
  settle();
  ASSERT_EQ(canvas().Focused(), es->entry);
  hl::Type(canvas(), "com.a");
  hl::Key(canvas(), "Return");
  EXPECT_EQ(es->submitted, 1);
  EXPECT_EQ(es->entered, 0);  // the entry had the key, not the sheet
  EXPECT_EQ(es->entry->GetText(), "com.a");
  // The entry has the focus, so Escape reaches it first and the sheet closes through the callback
  // given to newSheetEntry.
  hl::Key(canvas(), "Escape");
  EXPECT_EQ(overlays(), 0u);
  EXPECT_TRUE(es->sheet->closed());
}

TEST_F(SheetTest, ReturnOnAMessageOverTheEntrySheetClosesOnlyTheMessage) {
  auto es = showEntrySheet(win.get());
  settle();
  hl::Type(canvas(), "com.example.app");
  // Opens a second layer while the entry below still holds its text and had the focus.
  showMessage(win.get(), ToneWarning, "提示", "请先选择IPA文件");
  settle();
  ASSERT_EQ(overlays(), 2u);
  EXPECT_EQ(canvas().Focused(), nullptr) << "the message layer starts without focus";

  hl::Key(canvas(), "Return");
  EXPECT_EQ(overlays(), 1u);
  EXPECT_EQ(es->submitted, 0) << "Return must not reach the entry under the message";
  EXPECT_FALSE(es->sheet->closed());
  EXPECT_EQ(canvas().Focused(), es->entry) << "the entry sheet gets its focus back";

  // The same key now arrives at the entry, which shows that the returned focus really works.
  hl::Key(canvas(), "Return");
  EXPECT_EQ(es->submitted, 1);

  // A scrim tap closes only the topmost sheet as well.
  showMessage(win.get(), ToneInfo, "提示", "x");
  settle();
  hl::Tap(canvas(), {3, 3});
  EXPECT_EQ(overlays(), 1u);
  EXPECT_FALSE(es->sheet->closed());
  // The same point again: with the message gone, the scrim of the entry sheet is on top and takes
  // the tap.
  hl::Tap(canvas(), {3, 3});
  EXPECT_EQ(overlays(), 0u);
}

TEST_F(SheetTest, SheetOpenedFromTheReturnHandlerGetsTheNextKeys) {
  // Return on the first sheet closes it and opens a second one from inside the key hand-over.
  auto first = NewSheet(win.get(), 400);
  std::weak_ptr<Sheet> weak = first;
  g::Window* w = win.get();
  // The handler is stored in the sheet itself, so a strong handle here would be a cycle and the
  // sheet would never be freed.
  first->OnEnter = [weak, w] {
    if (auto s = weak.lock()) s->Close();
    showMessage(w, ToneSuccess, "完成", "ok");
  };
  first->Show(cardOf(50, 50));
  settle();
  hl::Key(canvas(), "Return");
  settle();
  // One layer, not two or none: the old sheet is gone and the new one survived the key press that
  // opened it.
  ASSERT_EQ(overlays(), 1u);
  EXPECT_TRUE(first->closed());
  // Goes to the second sheet, which has no handler set here and simply closes.
  hl::Key(canvas(), "Return");
  EXPECT_EQ(overlays(), 0u);
}

TEST_F(SheetTest, ShownAndClosedFromABackgroundTask) {
  std::shared_ptr<Sheet> sheet;
  // Writes sheet from the other thread; the join below ends that thread before the test reads the
  // variable.
  std::thread job([&] { sheet = showMessage(win.get(), ToneDanger, "安装失败", "设备已断开"); });
  job.join();
  EXPECT_EQ(overlays(), 0u) << "canvas work waits for the UI thread";
  // Runs the work the other thread queued, and only then does the sheet appear on the stack.
  settle();
  EXPECT_EQ(overlays(), 1u);
  std::thread closer([&] { sheet->Close(); });
  closer.join();
  // Closing from another thread is queued in the same way, so the layer is gone only after this.
  settle();
  EXPECT_EQ(overlays(), 0u);
  EXPECT_TRUE(sheet->closed());
}

TEST_F(SheetTest, LanguageOfTheOkButton) {
  globalLang.store(1);
  // The label of the button is chosen when the sheet is built, from the flag set just above.
  auto sheet = showMessage(win.get(), ToneInfo, "Info", "No connected devices");
  settle();
  EXPECT_FALSE(find(nodes(*top()), "text", "OK").is_null());
  globalLang.store(0);  // an open sheet keeps its language
  // A refresh would show the other label if the sheet read the flag again while open.
  top()->Refresh();
  EXPECT_FALSE(find(nodes(*top()), "text", "OK").is_null());
  sheet->Close();
}

}  // namespace
}  // namespace ui
