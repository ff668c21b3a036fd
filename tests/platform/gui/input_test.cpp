/*
 * Checks how a canvas routes pointer, hover, wheel and key input to the objects of a scene. Events
 * enter through the headless helpers, or through raw pointer calls where a press and its release
 * must be told apart, and the counters, logs, focus and scroll offsets of the receivers show who
 * got them. Later siblings lie on top of earlier ones, and the top overlay takes the input from
 * the layers below it. Some tests change the scene under a still pointer and run the app's pending
 * work before they look at the result.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "probe.h"

namespace ql::gui {
namespace {

using namespace testing;
namespace hl = headless;

// A tappable frame around content, like a card that swallows taps.
class TapFrame : public Widget, public Tappable {
 public:
  explicit TapFrame(ObjectPtr content) : content(std::move(content)) {}
  ObjectPtr content;
  int taps = 0;
  void Tapped(const PointEvent&) override { taps++; }

 protected:
  // The content is handed out as a child object, which lets the search for a tap's target go on
  // from the frame into the probes inside it.
  std::unique_ptr<WidgetRenderer> CreateRenderer() override {
    return std::make_unique<SimpleRenderer>(Objects{content});
  }
};

TEST(Input, TapGoesToTheDeepestTappableUnderThePointer) {
  Scene s;
  auto inner = Place(std::make_shared<Probe>("inner"), 20, 20, 40, 20);
  auto covered = Place(std::make_shared<Probe>("covered"), 100, 20, 40, 20);
  // covered spans x 100 to 140 and top spans 110 to 150, so a tap at x 120 is inside both.
  auto top = Place(std::make_shared<Probe>("top"), 110, 20, 40, 20);  // later sibling lies on top
  auto hidden = Place(std::make_shared<Probe>("hidden"), 200, 20, 40, 20);
  hidden->Hide();
  auto frame = Place(std::make_shared<TapFrame>(std::make_shared<Container>(
                         nullptr, Objects{inner, covered, top, hidden})),
                     0, 0, 300, 100);
  s.Set(std::make_shared<Container>(nullptr, Objects{frame}));

  // inner starts at (20, 20) and the frame at the origin, so this point is (5, 5) within inner.
  hl::Tap(s.canvas, {25, 25});
  EXPECT_EQ(inner->taps, 1);
  EXPECT_EQ(inner->lastTap, (Position{5, 5}));  // relative to the receiver
  EXPECT_EQ(frame->taps, 0);

  hl::Tap(s.canvas, {5, 5});  // on the frame, outside every probe
  EXPECT_EQ(frame->taps, 1);

  hl::Tap(s.canvas, {120, 25});  // where covered and top overlap
  EXPECT_EQ(top->taps, 1);
  EXPECT_EQ(covered->taps, 0);

  // The tap passes through the hidden probe to the frame behind it, which is why the frame's count
  // rises to 2.
  hl::Tap(s.canvas, {210, 25});  // hidden objects take no taps
  EXPECT_EQ(hidden->taps, 0);
  EXPECT_EQ(frame->taps, 2);

  hl::Tap(s.canvas, {350, 250});  // outside everything
  EXPECT_EQ(frame->taps, 2);
}

TEST(Input, PressAndReleaseOnDifferentObjectsIsNoTapAndSecondaryIsSeparate) {
  Scene s;
  auto a = Place(std::make_shared<Probe>("a"), 0, 0, 40, 20);
  auto b = Place(std::make_shared<Probe>("b"), 50, 0, 40, 20);
  s.Set(std::make_shared<Container>(nullptr, Objects{a, b}));
  // a covers x 0 to 40 and b covers 50 to 90. The press lands on a and the release on b, so
  // neither may count a tap.
  s.canvas.PointerMoved({10, 10});
  s.canvas.PointerPressed({10, 10}, MouseButton::Primary);
  s.canvas.PointerMoved({60, 10});
  s.canvas.PointerReleased({60, 10}, MouseButton::Primary);
  EXPECT_EQ(a->taps + b->taps, 0);

  hl::TapSecondary(s.canvas, {60, 10});
  EXPECT_EQ(b->secondary, 1);
  EXPECT_EQ(b->taps, 0);
}

// A list rebuilt while the button is down (a refresh replacing its rows): the press counts on the
// button it landed on when the release stays inside the place that button had. The pressed row is
// kept alive until the release even though the scene dropped it.
TEST(Input, PressOnAnObjectTheSceneReplacesCountsWhereItWas) {
  // The old button's taps are counted from a log and the new one's from its own counter, because
  // the old probe is expected to be gone by the time of the check.
  struct Case {
    const char* name;
    Position release;
    bool sheetInBetween;  // a sheet covers the window before the release
    int oldTaps, newTaps;
  } cases[] = {
      {"released in place", {15, 10}, false, 1, 0},
      {"moved off its old place", {70, 10}, false, 0, 0},
      {"a sheet opened meanwhile", {15, 10}, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    auto list = std::make_shared<Container>(nullptr);
    s.Set(list);
    // Builds a 200 wide row with a 40 wide button at its left. Both calls give the same geometry,
    // so the new button lies exactly where the old one was; (15, 10) is on the button and (70, 10)
    // is on the row alone.
    auto row = [] {
      auto b = Place(std::make_shared<Probe>("install"), 0, 0, 40, 20);
      return std::pair{Place(std::make_shared<Container>(nullptr, Objects{b}), 0, 0, 200, 20), b};
    };
    auto [oldRow, oldBtn] = row();
    list->Add(oldRow);
    std::weak_ptr<Container> oldRowRef = oldRow;
    std::weak_ptr<Probe> oldBtnRef = oldBtn;
    std::vector<std::string> log;
    // The log belongs to the test and outlives the probe that writes to it.
    oldBtn->log = &log;
    // With the test's own references dropped, the weak pointers show whether anything else still
    // holds the row and the button.
    oldRow.reset();
    oldBtn.reset();

    hl::MouseMove(s.canvas, {10, 10});
    s.canvas.PointerPressed({10, 10}, MouseButton::Primary);
    auto [newRow, newBtn] = row();
    // The list lets go of the old row here. The pending work runs before the check, so that what
    // keeps the row alive is the press still in progress and not an update that has yet to happen.
    list->SetObjects({newRow});
    s.app->RunPending();
    EXPECT_FALSE(oldRowRef.expired());
    if (c.sheetInBetween) s.canvas.Overlays().Add(std::make_shared<Rectangle>());
    if (!(c.release == Position{10, 10})) s.canvas.PointerMoved(c.release);
    s.canvas.PointerReleased(c.release, MouseButton::Primary);

    EXPECT_EQ(std::count(log.begin(), log.end(), "install:tap"), c.oldTaps);
    EXPECT_EQ(newBtn->taps, c.newTaps);
    EXPECT_TRUE(oldBtnRef.expired());  // the release let go of it
    EXPECT_TRUE(oldRowRef.expired());
    // The new row takes the next click as any row does.
    if (c.sheetInBetween) s.canvas.Overlays().Remove(s.canvas.Overlays().Top());
    // With any sheet removed, a full click at the same point must reach the new button, so nothing
    // of the earlier press may linger.
    hl::Tap(s.canvas, {10, 10});
    EXPECT_EQ(newBtn->taps, c.newTaps + 1);
  }
}

TEST(Input, HoverEntersMovesAndLeaves) {
  Scene s;
  std::vector<std::string> log;
  auto a = Place(std::make_shared<Probe>("a"), 0, 0, 40, 20);
  auto b = Place(std::make_shared<Probe>("b"), 50, 0, 40, 20);
  a->log = b->log = &log;
  s.Set(std::make_shared<Container>(nullptr, Objects{a, b}));

  hl::MouseMove(s.canvas, {10, 10});
  hl::MouseMove(s.canvas, {12, 10});
  hl::MouseMove(s.canvas, {14, 10});
  // The first move enters a and is not counted as a move; the two after it are.
  EXPECT_EQ(a->moves, 2);
  hl::MouseMove(s.canvas, {60, 10});
  // Nothing lies at (200, 200), so b is left without another object being entered.
  hl::MouseMove(s.canvas, {200, 200});
  EXPECT_EQ(log, (std::vector<std::string>{"a:in", "a:out", "b:in", "b:out"}));
  EXPECT_EQ(s.canvas.Hovered(), nullptr);

  // The hover state is what the widget paints.
  hl::MouseMove(s.canvas, {10, 10});
  EXPECT_EQ(hl::Render(s.canvas).Pixel(20, 2), kGreen);
  // Leaving the window ends the hover without any move. It is the second time a is left, the first
  // being the move over to b.
  s.canvas.PointerLeft();
  EXPECT_EQ(a->outs, 2);
  EXPECT_EQ(hl::Render(s.canvas).Pixel(20, 2), kBlue);
}

TEST(Input, HoverFollowsTheSceneUnderAStillPointer) {
  Scene s;
  auto a = Place(std::make_shared<Probe>("a"), 0, 0, 40, 20);
  auto box = std::make_shared<Container>(nullptr, Objects{a});
  s.Set(box);
  hl::MouseMove(s.canvas, {10, 10});
  ASSERT_TRUE(a->hovered);
  // No pointer event follows this change; the hover is put right by the pending work. The local
  // pointer keeps a alive, so its counters can still be read.
  box->RemoveAll();  // the row under the pointer is replaced
  s.app->RunPending();
  EXPECT_FALSE(a->hovered);
  EXPECT_EQ(a->outs, 1);
}

TEST(Input, CursorComesFromTheObjectUnderThePointer) {
  Scene s;
  auto hand = Place(std::make_shared<Probe>("hand"), 0, 0, 40, 20);
  auto arrow = Place(std::make_shared<Probe>("arrow"), 50, 0, 40, 20);
  arrow->cursor = Cursor::Default;
  auto entry = Place(std::make_shared<Entry>(), 0, 50, 150, 36);
  s.Set(std::make_shared<Container>(nullptr, Objects{hand, arrow, entry}));
  // The points hit, in turn, the probe with its preset cursor, the probe set to Default, the
  // entry, which spans y 50 to 86, and empty space, which gives Default as well.
  struct Case {
    Position p;
    Cursor want;
  } cases[] = {{{10, 10}, Cursor::Pointer}, {{60, 10}, Cursor::Default}, {{20, 60}, Cursor::Text}, {{300, 200}, Cursor::Default}};
  for (auto& c : cases) {
    hl::MouseMove(s.canvas, c.p);
    EXPECT_EQ(s.canvas.CurrentCursor(), c.want) << c.p.x << "," << c.p.y;
  }
}

TEST(Input, OnlyTheTopOverlayReceivesPointerAndCoveredHoverIsLeft) {
  Scene s;
  auto base = Place(std::make_shared<Probe>("base"), 0, 0, 100, 100);
  s.Set(std::make_shared<Container>(nullptr, Objects{base}));
  hl::MouseMove(s.canvas, {50, 50});
  ASSERT_TRUE(base->hovered);

  auto sheet = std::make_shared<Probe>("sheet", Color{0, 0, 0, 100});
  // Adding the overlay sizes it to the canvas and moves the hover at once, with neither a pointer
  // move nor pending work in between.
  s.canvas.Overlays().Add(sheet);
  EXPECT_EQ(sheet->GetSize(), s.canvas.GetSize());
  EXPECT_FALSE(base->hovered);  // covered: hover moves to the overlay
  EXPECT_TRUE(sheet->hovered);
  hl::Tap(s.canvas, {50, 50});
  EXPECT_EQ(sheet->taps, 1);
  EXPECT_EQ(base->taps, 0);

  auto second = Place(std::make_shared<Probe>("second"), 0, 0, 10, 10);
  s.canvas.Overlays().Add(std::make_shared<Container>(nullptr, Objects{second}));
  hl::Tap(s.canvas, {50, 50});  // nothing tappable there in the top layer, and lower layers get nothing
  EXPECT_EQ(sheet->taps, 1);
  // The sheet is on top again after this. Once it goes too, the hover returns to base although the
  // pointer has not moved.
  s.canvas.Overlays().Remove(s.canvas.Overlays().Top());
  s.canvas.Overlays().Remove(sheet);
  s.canvas.Overlays().Remove(sheet);  // absent: nothing happens
  EXPECT_TRUE(base->hovered);
  hl::Tap(s.canvas, {50, 50});
  EXPECT_EQ(base->taps, 1);
}

TEST(Input, KeyboardFocusIsKeptPerLayer) {
  Scene s;
  auto a = Place(std::make_shared<Entry>(), 0, 0, 150, 36);
  s.Set(std::make_shared<Container>(nullptr, Objects{a}));
  std::vector<std::string> canvasKeys;
  // This handler records named keys that no focused object took. Typed characters do not come this
  // way, so the "y" typed below leaves no trace in the list.
  s.canvas.SetOnTypedKey([&](const KeyEvent& ev) { canvasKeys.push_back(ev.name); });

  hl::Tap(s.canvas, {10, 10});
  ASSERT_EQ(s.canvas.Focused(), a);
  hl::Type(s.canvas, "x");

  // b spans x 10 to 160 and y 100 to 136, which leaves (300, 250) outside it for the later tap on
  // nothing.
  auto b = Place(std::make_shared<Entry>(), 10, 100, 150, 36);
  auto overlay = std::make_shared<Container>(nullptr, Objects{b});
  s.canvas.Overlays().Add(overlay);
  EXPECT_EQ(s.canvas.Focused(), nullptr);  // a new layer starts unfocused
  EXPECT_FALSE(a->HasFocus());
  hl::Type(s.canvas, "y");
  hl::Key(s.canvas, kKeyEscape);
  EXPECT_EQ(a->GetText(), "x");
  EXPECT_EQ(canvasKeys, (std::vector<std::string>{"Escape"}));

  s.canvas.Focus(b);
  hl::Type(s.canvas, "b");
  EXPECT_EQ(b->GetText(), "b");
  hl::Tap(s.canvas, {300, 250});  // a tap on nothing focusable takes the focus away in that layer
  EXPECT_EQ(s.canvas.Focused(), nullptr);
  // b is focused again so that the overlay is removed while it holds the focus. The removal must
  // both take the focus from b and give it back to a.
  s.canvas.Focus(b);

  s.canvas.Overlays().Remove(overlay);
  EXPECT_EQ(s.canvas.Focused(), a);  // given back as it was
  EXPECT_TRUE(a->HasFocus());
  EXPECT_FALSE(b->HasFocus());
  // The caret of a is still behind the "x", so the text becomes "xz".
  hl::Type(s.canvas, "z");
  EXPECT_EQ(a->GetText(), "xz");
}

TEST(Input, CanvasKeyHandlerGetsTheKeyNamesWhenNothingIsFocused) {
  Scene s;
  s.Set(std::make_shared<Rectangle>());
  std::vector<std::string> keys;
  std::u32string runes;
  s.canvas.SetOnTypedKey([&](const KeyEvent& ev) {
    keys.push_back(ev.name);
    EXPECT_EQ(ev.canvas, &s.canvas);
  });
  // Characters and named keys arrive through separate handlers: "q" adds to the runes and not to
  // the keys, and the three keys add no runes.
  s.canvas.SetOnTypedRune([&](char32_t r) { runes.push_back(r); });
  for (const char* k : {kKeyEscape, kKeyReturn, kKeyEnter}) hl::Key(s.canvas, k);
  hl::Type(s.canvas, "q");
  EXPECT_EQ(keys, (std::vector<std::string>{"Escape", "Return", "KP_Enter"}));
  EXPECT_EQ(runes, U"q");
}

TEST(Input, FocusedEntryRemovedFromTheSceneNoLongerTakesKeys) {
  Scene s;
  auto e = Place(std::make_shared<Entry>(), 0, 0, 150, 36);
  auto box = std::make_shared<Container>(nullptr, Objects{e});
  s.Set(box);
  s.canvas.Focus(e);
  // No pending work is run before the key below, so the focus must already be gone when the key is
  // handed out. e itself is still alive through the local pointer, so it is the removal that
  // counts, not the destruction.
  box->RemoveAll();
  int canvasKeys = 0;
  s.canvas.SetOnTypedKey([&](const KeyEvent&) { canvasKeys++; });
  hl::Key(s.canvas, kKeyReturn);
  EXPECT_EQ(canvasKeys, 1);
  EXPECT_EQ(s.canvas.Focused(), nullptr);
}

// Builds a column of n probes named from "row0" on and appends them to out, which is not cleared,
// so that a test can reach single rows by index.
std::shared_ptr<Container> rows(std::vector<std::shared_ptr<Probe>>& out, int n) {
  auto list = std::make_shared<Container>(std::make_shared<ColumnLayout>());
  for (int i = 0; i < n; i++) {
    auto p = std::make_shared<Probe>("row" + std::to_string(i));
    out.push_back(p);
    list->Add(p);
  }
  return list;
}

TEST(Input, ScrollMovesTheContentClipsItAndKeepsTheOffsetInRange) {
  Scene s({200, 100});
  std::vector<std::shared_ptr<Probe>> ps;
  auto scroll = std::make_shared<VScroll>(rows(ps, 20));  // 20 rows of 20 = 400 high
  auto outside = Place(std::make_shared<Probe>("below"), 0, 60, 200, 40);
  // The scroll area covers y 0 to 60 and the outside probe y 60 to 100, so they meet without
  // overlapping.
  auto root = std::make_shared<Container>(nullptr, Objects{outside, Place(scroll, 0, 0, 200, 60)});
  s.Set(root);
  EXPECT_EQ(ps[0]->GetSize(), (Size{200, 20}));

  // A negative delta moves towards the end of the content.
  hl::Scroll(s.canvas, {50, 30}, -45);  // wheel down 45 units
  EXPECT_EQ(scroll->Offset(), 45);
  hl::Tap(s.canvas, {50, 10});  // 10 + 45 = 55: the third row
  EXPECT_EQ(ps[2]->taps, 1);
  // 70 + 45 = 115 falls into row 5, which spans 100 to 120. The area ends at 60, so the tap
  // belongs to the probe below it.
  hl::Tap(s.canvas, {50, 70});  // row 5 lies there after scrolling, but outside the area: clipped
  EXPECT_EQ(ps[5]->taps, 0);
  EXPECT_EQ(outside->taps, 1);

  hl::Scroll(s.canvas, {50, 30}, -10000);
  EXPECT_EQ(scroll->Offset(), 340);  // 400 - 60
  // The offset stops at 0 at the other end, however large the delta.
  hl::Scroll(s.canvas, {50, 30}, 10000);
  EXPECT_EQ(scroll->Offset(), 0);
  hl::Scroll(s.canvas, {50, 80}, -30);  // not over the area
  EXPECT_EQ(scroll->Offset(), 0);

  // The bar lies over the content's right edge and can be dragged.
  auto bar = hl::Flatten(hl::DumpTree(s.canvas));
  bool barVisible = false;
  for (auto& n : bar) {
    if (n["kind"] == "scrollbar") {
      barVisible = n["visible"];
      EXPECT_GT(n["frame"][0].get<float>(), 180);
      EXPECT_LE(n["frame"][0].get<float>() + n["frame"][2].get<float>(), 200);
    }
  }
  EXPECT_TRUE(barVisible);
  // Dragging the bar by 30, half the area's height, must move the content by more than 100 of its
  // 340 units. The loose bound leaves the exact length of the thumb open.
  hl::Drag(s.canvas, {196, 3}, {196, 33});
  EXPECT_GT(scroll->Offset(), 100);

  // Removing rows so that everything fits hides the bar and resets the offset.
  auto list = std::static_pointer_cast<Container>(scroll->content);
  // One row of 20 fits into the 60 high area, so 0 is the one valid offset left. The refresh comes
  // before the offset is read.
  list->SetObjects({ps[0]});
  scroll->Refresh();
  EXPECT_EQ(scroll->Offset(), 0);
  for (auto& n : hl::Flatten(hl::DumpTree(s.canvas))) {
    if (n["kind"] == "scrollbar") {
      EXPECT_EQ(n["visible"], false);
    }
  }
}

TEST(Input, ScrollMinimumSizeIgnoresTheContentHeight) {
  // The 50 rows need far more than 260, yet the height that was set is what counts. The scroll
  // area needs no scene or canvas to answer.
  std::vector<std::shared_ptr<Probe>> ps;
  VScroll scroll(rows(ps, 50));
  scroll.SetMinSize({900, 260});
  EXPECT_EQ(scroll.MinSize(), (Size{900, 260}));
}

}  // namespace
}  // namespace ql::gui
