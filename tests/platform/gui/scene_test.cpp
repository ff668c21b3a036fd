/*
 * Checks the object tree from end to end: dumped frames, layout, renderer lifetime, work posted
 * from other threads, closing and themes. The tests put content into a scene, change it through
 * the public calls, then read positions, counters, the JSON dump or rendered pixels. Work from
 * another thread is only queued, so those tests join the thread first and then let the application
 * run the queue on the test's own thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "probe.h"

namespace ql::gui {
namespace {

using namespace testing;
using headless::DumpTree;
using headless::Flatten;

// Returns a copy of the first match in Flatten's order, or JSON null if there is none. Indexing
// that null with a key gives null again, so a missing object fails the expectation instead of
// crashing the test.
nlohmann::json findKind(const nlohmann::json& tree, const std::string& kind) {
  for (auto& n : Flatten(tree)) {
    if (n["kind"] == kind) return n;
  }
  return nullptr;
}

TEST(Scene, TreeDumpHasAbsoluteFramesAndObjectFields) {
  Scene s({300, 200});
  auto rect = std::make_shared<Rectangle>(kRed, 6);
  rect->strokeColor = kBlue;
  rect->strokeWidth = 2;
  auto text = std::make_shared<Text>("hello", kBlack, 13, TextStyle{.bold = true});
  text->alignment = TextAlign::Center;
  auto img = std::make_shared<Image>(NewStaticResource("dot.svg", "<svg/>"));
  auto hidden = std::make_shared<Circle>(kGreen);
  // A hidden object must stay in the dump, marked as not visible and with its frame intact.
  hidden->Hide();
  auto inner = std::make_shared<Container>(nullptr, Objects{Place(rect, 5, 6, 50, 20), Place(text, 5, 30, 80, 20),
                                                           Place(img, 90, 0, 16, 16), Place(hidden, 0, 0, 4, 4)});
  auto outer = std::make_shared<Container>(nullptr, Objects{Place(inner, 10, 20, 200, 100)});
  s.Set(outer);

  auto tree = DumpTree(s.canvas);
  EXPECT_EQ(tree["size"], nlohmann::json::array({300, 200}));
  auto r = findKind(tree, "rect");
  EXPECT_EQ(r["frame"], nlohmann::json::array({15, 26, 50, 20}));  // 10 + 5, 20 + 6
  EXPECT_EQ(r["fill"], "#ff0000ff");
  EXPECT_EQ(r["stroke"], "#0000ffff");
  EXPECT_EQ(r["strokeWidth"], 2);
  EXPECT_EQ(r["radius"], 6);
  auto t = findKind(tree, "text");
  EXPECT_EQ(t["text"], "hello");
  // The inner container's offset is added to the text's own position: 10 + 5, 20 + 30.
  EXPECT_EQ(t["frame"], nlohmann::json::array({15, 50, 80, 20}));
  EXPECT_EQ(t["bold"], true);
  EXPECT_EQ(t["align"], "center");
  EXPECT_EQ(t["textSize"], 13);
  EXPECT_EQ(findKind(tree, "image")["resource"], "dot.svg");
  auto c = findKind(tree, "circle");
  EXPECT_EQ(c["visible"], false);
  EXPECT_EQ(c["frame"], nlohmann::json::array({10, 20, 4, 4}));
}

TEST(Scene, ContentFillsCanvasLessPadding) {
  Scene s({300, 200});
  auto rect = std::make_shared<Rectangle>(kRed);
  s.win->SetPadded(true);
  s.Set(rect);
  float p = ThemeSize(kSizePadding);
  // With zero padding the padded and unpadded results would be equal and prove nothing.
  ASSERT_GT(p, 0);
  EXPECT_EQ(rect->GetPosition(), (Position{p, p}));
  EXPECT_EQ(rect->GetSize(), (Size{300 - 2 * p, 200 - 2 * p}));
  // No RunPending follows, so the new padding, and the resize after it, must take effect within
  // the call itself.
  s.win->SetPadded(false);
  EXPECT_EQ(rect->GetSize(), (Size{300, 200}));
  s.win->Resize({500, 100});
  EXPECT_EQ(rect->GetSize(), (Size{500, 100}));
}

TEST(Scene, ContainerLaysOutAgainOnAddRemoveAndRefresh) {
  Scene s;
  auto a = std::make_shared<Probe>("a");
  auto b = std::make_shared<Probe>("b");
  auto row = std::make_shared<Container>(std::make_shared<RowLayout>(5), Objects{a});
  s.Set(row);
  EXPECT_EQ(row->MinSize(), (Size{40, 20}));
  row->Add(b);
  // The first probe is 40 wide and the gap is 5, so the second starts at 45.
  EXPECT_EQ(b->GetPosition(), (Position{45, 0}));
  EXPECT_EQ(row->MinSize(), (Size{85, 20}));
  a->Hide();
  // Hiding is followed by an explicit refresh of the container, which lays out again without the
  // hidden child and moves b to the left edge.
  row->Refresh();
  EXPECT_EQ(b->GetPosition(), (Position{0, 0}));
  row->Remove(b);
  EXPECT_EQ(row->GetObjects().size(), 1u);
  row->RemoveAll();
  EXPECT_TRUE(row->GetObjects().empty());
  EXPECT_EQ(row->MinSize(), (Size{0, 0}));
}

TEST(Scene, RendererIsBuiltLazilyOnceAndRefreshReachesIt) {
  Scene s;
  auto p = std::make_shared<Probe>("p");
  EXPECT_EQ(p->renderersMade, 0);
  p->Refresh();  // no renderer yet: nothing to refresh
  EXPECT_EQ(p->renderersMade, 0);
  s.Set(Place(p, 0, 0, 40, 20));
  (void)DumpTree(s.canvas);
  EXPECT_EQ(p->renderersMade, 1);
  // The count so far depends on how often building and layout refreshed the probe, so only the
  // difference is checked.
  int before = p->refreshes;
  p->Refresh();
  EXPECT_EQ(p->refreshes, before + 1);
  (void)p->MinSize();
  (void)headless::Render(s.canvas);
  // Measuring and painting must both reuse the renderer that exists.
  EXPECT_EQ(p->renderersMade, 1);
}

TEST(Scene, OtherThreadsPostInOrderAndRefreshIsHandedToTheUiThread) {
  Scene s;
  auto p = std::make_shared<Probe>("p");
  s.Set(Place(p, 0, 0, 40, 20));
  (void)p->MinSize();
  std::vector<int> order;
  std::thread::id ran;
  int before = p->refreshes;
  // The callbacks hold references to this test's locals. They run inside RunPending below, on this
  // thread, so order needs no lock.
  std::thread t([&] {
    for (int i = 0; i < 50; i++) s.app->Post([&order, i] { order.push_back(i); });
    s.app->Post([&ran] { ran = std::this_thread::get_id(); });
    p->Refresh();
  });
  t.join();
  // Posting must not run anything by itself: even after the join the list is still empty.
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(p->refreshes, before);  // not touched from the other thread
  s.app->RunPending();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; i++) EXPECT_EQ(order[i], i);
  EXPECT_EQ(ran, std::this_thread::get_id());
  EXPECT_EQ(p->refreshes, before + 1);
}

TEST(Scene, RunEndsWhenTheLastWindowClosesAndRunsTheClosedHook) {
  Scene s;
  bool closed = false;
  s.win->SetOnClosed([&] { closed = true; });
  // Joined before Run starts, so the close request has to wait in the queue until the loop takes
  // it up.
  std::thread t([&] { s.win->Close(); });
  t.join();
  s.app->Run();  // returns once the posted close has run
  EXPECT_TRUE(closed);
  EXPECT_TRUE(s.win->Closed());
}

TEST(Scene, ThemeHasLightAndDarkDefaults) {
  ThemePtr t = DefaultTheme();
  EXPECT_NE(t->GetColor(kColorBackground, ThemeVariant::Light), t->GetColor(kColorBackground, ThemeVariant::Dark));
  EXPECT_NE(t->GetColor(kColorForeground, ThemeVariant::Light), t->GetColor(kColorForeground, ThemeVariant::Dark));
  // Unknown names are no error: they give the transparent colour, size 0 or a null icon.
  EXPECT_EQ(t->GetColor("no-such-colour", ThemeVariant::Light), kTransparent);
  EXPECT_EQ(t->GetSize(kSizeText), 14);
  EXPECT_EQ(t->GetSize("no-such-size"), 0);
  // Must stop the test on null, because the next line dereferences the icon.
  ASSERT_NE(t->Icon("cancel"), nullptr);
  EXPECT_TRUE(IsSVG(*t->Icon("cancel")));
  EXPECT_EQ(t->Icon("no-such-icon"), nullptr);

  // The application's theme decides what the canvas paints behind the content.
  struct Custom : Theme {
    Color GetColor(std::string_view n, ThemeVariant v) const override {
      // Replaces the background alone and passes other names on, so a changed pixel can only come
      // from this colour.
      return n == kColorBackground ? Color{10, 20, 30, 255} : DefaultTheme()->GetColor(n, v);
    }
    ResourcePtr Icon(std::string_view n) const override { return DefaultTheme()->Icon(n); }
    ResourcePtr Font(TextStyle st) const override { return DefaultTheme()->Font(st); }
    float GetSize(std::string_view n) const override { return DefaultTheme()->GetSize(n); }
  };
  Scene s({20, 20});
  s.app->SetTheme(std::make_shared<Custom>());
  // The scene has no content, so this pixel shows the background.
  EXPECT_EQ(headless::Render(s.canvas).Pixel(5, 5), (Color{10, 20, 30, 255}));
  // A null theme brings the default one back, and the dark variant then selects its background.
  s.app->SetTheme(nullptr);
  s.app->SetVariant(ThemeVariant::Dark);
  EXPECT_EQ(headless::Render(s.canvas).Pixel(5, 5), t->GetColor(kColorBackground, ThemeVariant::Dark));
}

}  // namespace
}  // namespace ql::gui
