/*
 * Paints small scenes into memory and compares single pixels, or the box around all ink, with
 * positions worked out by hand. PaintScene gives the window a white background, so a white pixel
 * means that nothing was drawn there. Its Paint installs a root and renders it; the root stays in
 * the scene, so a test can change fields of its objects and render again. Counters in a row class
 * also show which parts of the tree a paint or a pointer search has visited.
 */
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdio>
#include <filesystem>

#include "probe.h"

namespace ql::gui {
namespace {

using namespace testing;
namespace hl = headless;

struct PaintScene : Scene {
  PaintScene(Size s = {100, 60}) : Scene(s) {
    // Replaces the background colour alone and passes everything else on to the default theme, so
    // fonts, icons and sizes stay as usual.
    struct White : Theme {
      Color GetColor(std::string_view n, ThemeVariant v) const override {
        return n == kColorBackground ? kWhite : DefaultTheme()->GetColor(n, v);
      }
      ResourcePtr Icon(std::string_view n) const override { return DefaultTheme()->Icon(n); }
      ResourcePtr Font(TextStyle st) const override { return DefaultTheme()->Font(st); }
      float GetSize(std::string_view n) const override { return DefaultTheme()->GetSize(n); }
    };
    app->SetTheme(std::make_shared<White>());
  }
  hl::Frame Paint(ObjectPtr root) {
    Set(std::move(root));
    return hl::Render(canvas);
  }
};

TEST(Paint, StrokeLiesInsideTheBounds) {
  PaintScene s;
  auto r = std::make_shared<Rectangle>(kBlue);
  r->strokeColor = kRed;
  r->strokeWidth = 2;
  // The rectangle fills pixels 10 to 49 across and 10 to 29 down. A stroke of 2 takes 10, 11, 48
  // and 49 across, which leaves 12 to 47 for the fill.
  auto f = s.Paint(std::make_shared<Container>(nullptr, Objects{Place(r, 10, 10, 40, 20)}));
  struct Px {
    int x, y;
    Color want;
  } cases[] = {
      {9, 9, kWhite},   {10, 10, kRed},  {11, 11, kRed},  {12, 12, kBlue},  {30, 20, kBlue},
      {49, 29, kRed},   {48, 28, kRed},  {47, 27, kBlue}, {50, 30, kWhite}, {49, 20, kRed},
      {50, 20, kWhite}, {30, 9, kWhite}, {30, 10, kRed},
  };
  for (auto& c : cases) EXPECT_EQ(f.Pixel(c.x, c.y), c.want) << c.x << "," << c.y;
}

TEST(Paint, CornerRadiusRoundsTheCornersAndScaleDoublesPixels) {
  PaintScene s;
  auto r = std::make_shared<Rectangle>(kBlue, 10);
  auto f = s.Paint(std::make_shared<Container>(nullptr, Objects{Place(r, 10, 10, 40, 30)}));
  EXPECT_EQ(f.Pixel(10, 10), kWhite);  // the corner is cut off
  // The corner's circle has its centre at (20, 20) and radius 10. The middle of this pixel is
  // about 11.3 away from it, hence white; that of (14, 14) is about 7.8 away, hence blue.
  EXPECT_EQ(f.Pixel(11, 12), kWhite);
  EXPECT_EQ(f.Pixel(10, 25), kBlue);  // the straight edges are not
  EXPECT_EQ(f.Pixel(30, 10), kBlue);
  EXPECT_EQ(f.Pixel(14, 14), kBlue);
  EXPECT_EQ(f.Pixel(49, 39), kWhite);

  // A radius larger than half the side is a pill, not a bigger curve.
  r->cornerRadius = 100;
  // From here on pixel positions are twice the units: the shape spans pixels 20 to 100 across and
  // 20 to 80 down.
  s.canvas.SetScale(2);
  auto g = hl::Render(s.canvas);
  EXPECT_EQ(g.Width(), 200);
  EXPECT_EQ(g.Pixel(60, 50), kBlue);   // (30, 25) in units: the middle
  // With the radius limited to half the height, 15 units or 30 pixels, the left end curves around
  // (50, 50). This pixel is about 40 away from there and stays white, while (21, 50) is about 29
  // away and is painted.
  EXPECT_EQ(g.Pixel(21, 22), kWhite);  // near the corner
  EXPECT_EQ(g.Pixel(21, 50), kBlue);   // left end of the pill, at mid height
}

TEST(Paint, SmallAndLargeShapesPaintAlike) {
  // Small shapes come from cached masks, window-sized ones are filled directly: same result.
  for (float side : {60.0f, 400.0f}) {
    // Leaves a margin of 10 on each side. For a side of 60 the last painted pixel is 69 and 70 is
    // white again; for 400 they are 409 and 410.
    PaintScene s({side + 20, side + 20});
    auto r = std::make_shared<Rectangle>(kBlue, 12);
    r->strokeColor = kRed;
    r->strokeWidth = 2;
    auto f = s.Paint(std::make_shared<Container>(nullptr, Objects{Place(r, 10, 10, side, side)}));
    int e = static_cast<int>(10 + side - 1);  // last pixel inside
    EXPECT_EQ(f.Pixel(10, 10), kWhite) << side;
    EXPECT_EQ(f.Pixel(e, e), kWhite) << side;
    EXPECT_EQ(f.Pixel(10, 10 + side / 2), kRed) << side;
    EXPECT_EQ(f.Pixel(11, 10 + side / 2), kRed) << side;
    EXPECT_EQ(f.Pixel(12, 10 + side / 2), kBlue) << side;
    EXPECT_EQ(f.Pixel(e, 10 + side / 2), kRed) << side;
    EXPECT_EQ(f.Pixel(e + 1, 10 + side / 2), kWhite) << side;
    EXPECT_EQ(f.Pixel(10 + side / 2, 10 + side / 2), kBlue) << side;
  }
}

TEST(Paint, CircleIsInscribedAndStrokedInside) {
  PaintScene s;
  auto c = std::make_shared<Circle>(kGreen);
  c->strokeColor = kRed;
  c->strokeWidth = 3;
  auto f = s.Paint(std::make_shared<Container>(nullptr, Objects{Place(c, 20, 10, 40, 20)}));
  // Diameter 20 centred at (40, 20).
  EXPECT_EQ(f.Pixel(40, 20), kGreen);
  // The ring covers distances 7 to 10 from the centre, and this pixel is about 8.5 away.
  EXPECT_EQ(f.Pixel(40, 11), kRed);
  EXPECT_EQ(f.Pixel(40, 9), kWhite);
  EXPECT_EQ(f.Pixel(21, 20), kWhite);  // inside the bounds, outside the circle
}

TEST(Paint, ImagesFitInsideKeepingTheirAspect) {
  PaintScene s({120, 40});
  auto svg = NewStaticResource(
      "square-red.svg",
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path fill="#ff0000" d="M0 0h24v24H0z"/></svg>)");
  // A 2 x 1 PNG: left pixel blue, right pixel green.
  cairo_surface_t* src = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 2, 1);
  auto* px = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(src));
  // ARGB32 pixels are native-endian words with alpha in the top byte. The green value 0xc8 is the
  // 200 expected in the check below.
  px[0] = 0xff0000ff;
  px[1] = 0xff00c800;
  // Cairo has to be told that the pixels were written directly, before it reads the surface again.
  cairo_surface_mark_dirty(src);
  std::string png;
  // The lambda captures nothing, so it converts to the C callback, and the string travels through
  // the closure pointer. Cairo may deliver the file in several pieces, so each one is appended.
  cairo_surface_write_to_png_stream(
      src,
      [](void* closure, const unsigned char* data, unsigned int len) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), len);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(src);
  auto pngRes = NewStaticResource("two.png", png);
  auto bad = NewStaticResource("bad.png", "not an image");

  auto a = Place(std::make_shared<Image>(svg), 0, 0, 40, 20);     // 20 x 20, centred: x 10..30
  auto b = Place(std::make_shared<Image>(pngRes), 50, 0, 40, 40);  // 40 x 20, centred: y 10..30
  auto c = Place(std::make_shared<Image>(bad), 95, 0, 20, 20);    // draws nothing, no crash
  auto d = Place(std::make_shared<Image>(nullptr), 95, 20, 20, 20);
  auto f = s.Paint(std::make_shared<Container>(nullptr, Objects{a, b, c, d}));
  EXPECT_EQ(f.Pixel(20, 10), kRed);
  EXPECT_EQ(f.Pixel(5, 10), kWhite);
  EXPECT_EQ(f.Pixel(35, 10), kWhite);
  EXPECT_EQ(f.Pixel(55, 20).b, 255);  // left half blue
  EXPECT_EQ(f.Pixel(85, 20).g, 200);  // right half green
  EXPECT_EQ(f.Pixel(70, 5), kWhite);   // above the fitted picture
  EXPECT_EQ(f.Pixel(105, 10), kWhite);
  EXPECT_EQ(f.Pixel(105, 30), kWhite);
}

TEST(Paint, OverlaysLieOverTheContentAndScrollClips) {
  PaintScene s;
  auto under = Place(std::make_shared<Rectangle>(kBlue), 0, 0, 100, 60);
  std::vector<ObjectPtr> tall;
  auto col = std::make_shared<Container>(std::make_shared<ColumnLayout>());
  auto red = std::make_shared<Rectangle>(kRed);
  // The content is 100 high in an area of 20, so without clipping it would also cover (10, 30).
  red->SetMinSize({10, 100});
  col->Add(red);
  auto scroll = Place(std::make_shared<VScroll>(col), 0, 0, 50, 20);
  auto f = s.Paint(std::make_shared<Container>(nullptr, Objects{under, scroll}));
  EXPECT_EQ(f.Pixel(10, 10), kRed);
  EXPECT_EQ(f.Pixel(10, 30), kBlue);  // the red content is cut at the area's bottom

  // The overlay is given no position or size, yet it must cover the whole window, the far corner
  // included.
  auto scrim = std::make_shared<Rectangle>(Color{0, 0, 0, 255});
  s.canvas.Overlays().Add(scrim);
  auto g = hl::Render(s.canvas);
  EXPECT_EQ(g.Pixel(10, 10), kBlack);
  EXPECT_EQ(g.Pixel(90, 50), kBlack);
}

// A row of a long list that keeps its drawing inside itself: painting and the pointer's search
// must not even list the children of the rows out of view, or a list of hundreds costs them all.
class ClippedRow : public Container {
 public:
  explicit ClippedRow(Color c) : Container(std::make_shared<StackLayout>(), {std::make_shared<Rectangle>(c)}) {}
  // By returning true the row promises that its children do not draw outside it, which is what
  // allows it to be skipped as a whole when it is out of view.
  bool ClipsChildren() const override { return true; }
  // Counts each time the children are asked for, so a count of 0 shows that the row was passed
  // over.
  Objects Children() override {
    listed++;
    return Container::Children();
  }
  int listed = 0;
};

TEST(Paint, ClippingRowsOutOfViewAreNotWalked) {
  PaintScene s;
  auto col = std::make_shared<Container>(std::make_shared<ColumnLayout>());
  std::vector<std::shared_ptr<ClippedRow>> rows;
  for (int i = 0; i < 10; i++) {
    auto r = std::make_shared<ClippedRow>(i % 2 ? kRed : kGreen);
    std::static_pointer_cast<Rectangle>(r->GetObjects()[0])->SetMinSize({10, 20});
    rows.push_back(r);
    col->Add(r);
  }
  // Rows are 20 high: rows 0 and 1 fit whole into the 50 high area and row 2 shows its upper half.
  auto scroll = Place(std::make_shared<VScroll>(col), 0, 0, 100, 50);  // rows 0 to 2 in view
  auto f = s.Paint(scroll);
  EXPECT_EQ(f.Pixel(5, 5), kGreen);
  EXPECT_EQ(f.Pixel(5, 25), kRed);
  // Layout and the first paint may have listed any row, so counting starts afresh here.
  for (auto& r : rows) r->listed = 0;
  (void)hl::Render(s.canvas);
  // This point is in row 2, so the pointer's search is held to the same limit as the painting.
  s.canvas.PointerMoved({5, 45});
  for (int i = 0; i < 10; i++) EXPECT_EQ(rows[i]->listed > 0, i <= 2) << "row " << i;
  // The view now spans 140 to 190 of 200. The counters are cleared after the scrolling, so they
  // reflect the next paint alone.
  scroll->ScrollTo(140);  // rows 7 to 9
  for (auto& r : rows) r->listed = 0;
  auto g = hl::Render(s.canvas);
  EXPECT_EQ(g.Pixel(5, 5), kRed);  // row 7
  for (int i = 0; i < 10; i++) EXPECT_EQ(rows[i]->listed > 0, i >= 7) << "row " << i;
}

TEST(Paint, TextInkLiesInsideItsMeasuredBoxAndFollowsAlignment) {
  PaintScene s({200, 40});
  auto t = std::make_shared<Text>("Quayline 设备", kBlack, 16);
  Size m = t->MinSize();
  auto f = s.Paint(std::make_shared<Container>(nullptr, Objects{Place(t, 10, 5, m.width, m.height)}));
  // Returns left, top, right and bottom of the dark pixels as inclusive positions. Red below 128
  // tells black text from the white background. Without any ink the right edge stays at -1, which
  // the assertion below looks for.
  auto inkBox = [](const hl::Frame& fr) {
    int x0 = 1 << 30, x1 = -1, y0 = 1 << 30, y1 = -1;
    for (int y = 0; y < fr.Height(); y++) {
      for (int x = 0; x < fr.Width(); x++) {
        Color c = fr.Pixel(x, y);
        if (c.r < 128) {
          x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
      }
    }
    return std::array<int, 4>{x0, y0, x1, y1};
  };
  auto box = inkBox(f);
  ASSERT_GE(box[2], 0) << "no ink";
  EXPECT_GE(box[0], 10);
  EXPECT_GE(box[1], 5);
  EXPECT_LE(box[2], 10 + m.width);
  EXPECT_LE(box[3], 5 + m.height);
  EXPECT_GT(box[2] - box[0], m.width * 0.8);  // the whole line is drawn, CJK included

  t->alignment = TextAlign::Center;
  // The box is 60 wider than the text, so centring moves the ink by 30 and trailing alignment by
  // 60, measured against the first paint. The tolerance of 1 allows for rounding to pixels.
  t->Resize({m.width + 60, m.height});
  auto centred = inkBox(hl::Render(s.canvas));
  EXPECT_NEAR(centred[0] - box[0], 30, 1);
  t->alignment = TextAlign::Trailing;
  auto trailing = inkBox(hl::Render(s.canvas));
  EXPECT_NEAR(trailing[0] - box[0], 60, 1);
}

TEST(Paint, WritesPng) {
  PaintScene s;
  s.Set(std::make_shared<Rectangle>(kRed));
  auto path = std::filesystem::temp_directory_path() / ("ql-gui-" + std::to_string(::getpid()) + ".png");
  ASSERT_TRUE(hl::WritePNG(s.canvas, path.string()));
  // Cairo reports a failed load through the surface's status and not through a null pointer, so
  // the status is checked before the width.
  cairo_surface_t* back = cairo_image_surface_create_from_png(path.string().c_str());
  EXPECT_EQ(cairo_surface_status(back), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(back), 100);
  cairo_surface_destroy(back);
  std::filesystem::remove(path);
  // A path that cannot be written gives a false result and no crash.
  EXPECT_FALSE(hl::WritePNG(s.canvas, "/nonexistent-dir/x.png"));
}

}  // namespace
}  // namespace ql::gui
