// Full repaint of a 1250 x 750 window holding 100 device-like rows (rounded rectangles, texts, circles
// for badges and buttons), painted headless into one image, as every frame is before it reaches the
// screen. Prints the median frame time beside the 16.7 ms budget of a 60 Hz display.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/gui.h"
#include "platform/gui/headless.h"

using namespace ql::gui;

namespace {

constexpr Color kInk{15, 23, 42, 255};
constexpr Color kInkSoft{100, 116, 139, 255};
constexpr Color kBrand{76, 124, 255, 255};
constexpr Color kBorder{226, 232, 240, 255};
constexpr Color kSurface{255, 255, 255, 255};
constexpr Color kSuccessBg{236, 253, 243, 255};
constexpr Color kSuccess{34, 197, 94, 255};

// Children placed by fixed fractions of the row width, vertically centred.
class RowLayout : public Layout {
 public:
  // The fractions must not be empty, because Arrange takes an index modulo their count.
  explicit RowLayout(std::vector<float> xs) : xs_(std::move(xs)) {}
  // Fixed, whatever the children measure: 100 rows stacked by ColumnLayout ask for 5600 units of
  // height, far more than the 750 of the window.
  Size MinSize(const Objects&) override { return {1000, 56}; }
  void Arrange(const Objects& objs, Size size) override {
    // The first child is the row's background and takes the whole row, so a row needs at least one
    // child; the rest are drawn over it at their own minimum size.
    objs[0]->Move({0, 0});
    objs[0]->Resize(size);
    for (size_t i = 1; i < objs.size(); i++) {
      Size m = objs[i]->MinSize();
      // Child i takes fraction i - 1, starting over when the fractions run out. In a row 1250 wide
      // and 56 high, the first text starts at 0.02 * 1250 = 25 and a pill 22 high sits at (56 -
      // 22) / 2 = 17.
      objs[i]->Move({xs_[(i - 1) % xs_.size()] * size.width, std::round((size.height - m.height) / 2)});
      objs[i]->Resize(m);
    }
  }

 private:
  std::vector<float> xs_;
};

// Stacks the children from the top, each at its minimum height and the full width. The height
// given to Arrange is ignored, so children may run past the bottom.
class ColumnLayout : public Layout {
 public:
  Size MinSize(const Objects& objs) override {
    Size s;
    for (auto& o : objs) s = {std::max(s.width, o->MinSize().width), s.height + o->MinSize().height};
    return s;
  }
  void Arrange(const Objects& objs, Size size) override {
    float y = 0;
    for (auto& o : objs) {
      float h = o->MinSize().height;
      o->Move({0, y});
      o->Resize({size.width, h});
      y += h;
    }
  }
};

// Places its parts once, by hand: the dot is centred at (22 - 6) / 2 = 8, and the text starts 6
// after the dot and ends 6 before the right edge (for w = 70, from 21 to 64).
ObjectPtr pill(const std::string& text, Color bg, Color fg, Color dot, float w) {
  auto r = std::make_shared<Rectangle>(bg, 11);
  r->SetMinSize({w, 22});
  auto c = std::make_shared<Circle>(dot);
  auto t = std::make_shared<Text>(text, fg, 12);
  r->Resize({w, 22});
  c->Move({9, 8});
  c->Resize({6, 6});
  t->Move({21, 0});
  t->Resize({w - 27, 22});
  auto box = std::make_shared<Container>(nullptr, Objects{r, c, t});
  struct Fixed : Layout {
    float w;
    explicit Fixed(float w) : w(w) {}
    Size MinSize(const Objects&) override { return {w, 22}; }
    // Empty so that a layout pass leaves the positions set above as they are.
    void Arrange(const Objects&, Size) override {}
  };
  box->SetLayout(std::make_shared<Fixed>(w));
  return box;
}

// The width follows the label, with 11 to spare on each side. The text gets the button's full
// width, which its centre alignment needs to centre it on the rectangle.
ObjectPtr button(const std::string& text, bool primary) {
  auto r = std::make_shared<Rectangle>(primary ? kBrand : kSurface, 8);
  if (!primary) {
    r->strokeColor = kBorder;
    r->strokeWidth = 1;
  }
  auto t = std::make_shared<Text>(text, primary ? kSurface : kInk, 12);
  t->alignment = TextAlign::Center;
  float w = t->MinSize().width + 22;
  r->Resize({w, 30});
  t->Resize({w, 30});
  struct Fixed : Layout {
    float w;
    explicit Fixed(float w) : w(w) {}
    Size MinSize(const Objects&) override { return {w, 30}; }
    void Arrange(const Objects&, Size) override {}
  };
  return std::make_shared<Container>(std::make_shared<Fixed>(w), Objects{r, t});
}

// The order of the children matters: the background first, then eight items that match RowLayout's
// eight fractions one to one.
ObjectPtr row(int i) {
  auto bg = std::make_shared<Rectangle>(i % 2 ? kSurface : Color{248, 250, 252, 255}, 0);
  auto name = std::make_shared<Text>("iPhone " + std::to_string(i) + " 设备", kInk, 14);
  auto udid = std::make_shared<Text>("00008110-00" + std::to_string(100000 + i) + "A1B2C3", kInkSoft, 11,
                                     TextStyle{.monospace = true});
  auto ios = std::make_shared<Text>("17." + std::to_string(i % 6), kInk, 13);
  return std::make_shared<Container>(
      std::make_shared<RowLayout>(std::vector<float>{0.02f, 0.15f, 0.34f, 0.43f, 0.55f, 0.67f, 0.78f, 0.87f}),
      Objects{bg, name, udid, ios, pill("已安装", kSuccessBg, Color{21, 128, 61, 255}, kSuccess, 70),
              pill("待处理", Color{241, 245, 249, 255}, Color{71, 85, 105, 255}, Color{148, 163, 184, 255}, 70),
              pill("未激活", Color{241, 245, 249, 255}, Color{71, 85, 105, 255}, Color{148, 163, 184, 255}, 70),
              button("安装", true), button("激活", false)});
}

// Needs at least one frame. With an even count it takes the upper of the two middle times: index
// 100 of 200.
double medianMs(Canvas& canvas, int frames) {
  std::vector<double> ms;
  for (int i = 0; i < frames; i++) {
    auto t0 = std::chrono::steady_clock::now();
    // The frame lives until the end of the iteration, so freeing it falls outside the measured
    // time.
    auto f = headless::Render(canvas);
    auto t1 = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // [--benchmark_min_time=...] [png]: the flag (what CI passes to every benchmark) renders a few
  // frames only, to show the benchmark still runs.
  int frames = 200;
  const char* png = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Tested before the general dash case below, which would reject this flag as unknown.
    if (a.starts_with("--benchmark_min_time")) {
      frames = 3;
    } else if (a.starts_with("-") || png != nullptr) {
      // Another benchmark flag is no file name to overwrite.
      std::fprintf(stderr, "gui_bench: unknown argument %s\nusage: gui_bench [--benchmark_min_time=...] [out.png]\n",
                   argv[i]);
      return 2;
    } else {
      png = argv[i];
    }
  }
  auto app = App::NewHeadless();
  auto win = app->NewWindow("bench");
  win->SetPadded(false);
  win->Resize({1250, 750});
  win->Show();

  // 100 rows in the window's scroll area (what the device list shows), and the same 100 rows squeezed
  // so that all of them are on screen at once.
  auto list = std::make_shared<Container>(std::make_shared<ColumnLayout>());
  for (int i = 0; i < 100; i++) list->Add(row(i));
  auto scroll = std::make_shared<VScroll>(list);
  win->SetContent(scroll);
  app->RunPending();
  double scrolled = medianMs(win->GetCanvas(), frames);
  // Written after the timing, so encoding the image adds nothing to the figures.
  if (png) (void)headless::WritePNG(win->GetCanvas(), png);

  auto all = std::make_shared<Container>(std::make_shared<ColumnLayout>());
  for (int i = 0; i < 100; i++) {
    auto r = row(i);
    // Wraps a row's own layout and changes only the height it asks for: 100 * 7.5 = 750, exactly
    // the window's height. The inner layout still places the children at full size, so a pill
    // lands at round((7.5 - 22) / 2) = -7 and overlaps the neighbouring rows.
    struct Squeeze : Layout {
      LayoutPtr inner;
      Size MinSize(const Objects&) override { return {1000, 7.5f}; }
      void Arrange(const Objects& o, Size s) override { inner->Arrange(o, s); }
    };
    // The cast holds because row() always builds a Container.
    auto c = std::static_pointer_cast<Container>(r);
    auto sq = std::make_shared<Squeeze>();
    // The old layout has to be fetched before SetLayout replaces it, since Squeeze hands Arrange
    // on to it.
    sq->inner = c->GetLayout();
    c->SetLayout(sq);
    all->Add(r);
  }
  win->SetContent(all);
  app->RunPending();
  double everything = medianMs(win->GetCanvas(), frames);

  std::printf("gui full repaint 1250x750, 100 rows, median of %d frames:\n", frames);
  // Integer division gives 13 whole rows (728 units); the one added is the row cut off by the
  // bottom edge, so 14 are counted.
  std::printf("  rows in a scroll area (on screen: %d): %.2f ms\n", static_cast<int>(750 / 56) + 1, scrolled);
  std::printf("  all 100 rows on screen at once:      %.2f ms\n", everything);
  std::printf("  frame budget at 60 Hz:               16.70 ms (target: median <= 8 ms)\n");
  return 0;
}
