// Every glyph and every theme icon, drawn by the toolkit's icon renderer, against reference pictures
// made with librsvg (see fixtures/glyphs/README.md): the pixels must agree but for anti-aliasing.
#include <cairo.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/gui/internal.h"
#include "platform/gui/theme.h"
#include "src/ui/glyphs.h"
#include "src/ui/theme.h"

namespace ui {
namespace {

namespace g = ql::gui;

struct Icon {
  std::string name;
  g::ResourcePtr (*make)(Color);
};

// The tints the window draws glyphs in most (white on the primary buttons).
const Color kTints[] = {ColorWhite, ColorInkFaint, ColorBrand, ColorSuccess};
// The sides, in device pixels, at which the window draws glyphs: button, chip and tile icons at
// scale 1, a button icon at scale 2, the banner globe.
const int kSides[] = {14, 15, 16, 17, 20, 22, 28, 32, 64};
// The toolkit's own icons (its default theme), drawn in their one colour.
const char* const kThemeIcons[] = {"cancel", "confirm", "content-copy", "info", "warning", "error", "search"};

struct Cell {
  g::ResourcePtr res;
  int x, y, w, h;
  std::string what;
};

struct Sheet {
  std::string file;
  int width = 0, height = 0;
  std::vector<Cell> cells;
};

std::vector<Sheet> sheets() {
  std::vector<Sheet> out;
  for (int side : kSides) {
    Sheet s{fmt::format("glyphs-{}.png", side), 0, 0, {}};
    int row = 0;
    for (Color tint : kTints) {
      int col = 0;
      for (const Glyph* gl : allGlyphs) {
        s.cells.push_back({gl->In(tint), col * side, row * side, side, side,
                           fmt::format("{} in {} at {}", gl->name, hexRGB(tint), side)});
        ++col;
      }
      ++row;
    }
    int col = 0;
    for (const char* name : kThemeIcons) {
      s.cells.push_back({g::DefaultTheme()->Icon(name), col * side, row * side, side, side,
                         fmt::format("theme icon {} at {}", name, side)});
      ++col;
    }
    s.width = static_cast<int>(std::size(allGlyphs)) * side;
    s.height = (row + 1) * side;
    out.push_back(std::move(s));
  }
  // Boxes that are not square: the picture is fitted inside and centred, also at half pixels.
  Sheet fit{"fit.png", 0, 0, {}};
  struct Box {
    int w, h;
  } boxes[] = {{31, 20}, {20, 31}, {48, 21}, {17, 40}};
  int x = 0;
  for (const Glyph* gl : {&glyphTelegram, &glyphGlobe, &glyphRefresh, &glyphQQ}) {
    int y = 0;
    for (const Box& b : boxes) {
      fit.cells.push_back({gl->In(ColorBrand), x, y, b.w, b.h, fmt::format("{} in a {}x{} box", gl->name, b.w, b.h)});
      y += b.h;
    }
    x += 48;
    fit.height = std::max(fit.height, y);
  }
  fit.width = x;
  out.push_back(std::move(fit));
  return out;
}

std::string fixtureDir() { return std::string(QL_SOURCE_DIR) + "/tests/src/ui/fixtures/glyphs/"; }

// The sheet as drawn now: each cell is the renderer's raster, copied unchanged.
cairo_surface_t* draw(const Sheet& s) {
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, s.width, s.height);
  cairo_t* cr = cairo_create(out);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  for (const Cell& c : s.cells) {
    cairo_surface_t* r = g::internal::RasterFor(*c.res, c.w, c.h);
    EXPECT_NE(r, nullptr) << c.what;
    if (!r) continue;
    cairo_set_source_surface(cr, r, c.x, c.y);
    cairo_rectangle(cr, c.x, c.y, c.w, c.h);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  cairo_surface_flush(out);
  return out;
}

TEST(GlyphRendering, MatchesTheReferencePictures) {
  for (const Sheet& s : sheets()) {
    cairo_surface_t* got = draw(s);
    cairo_surface_t* want = cairo_image_surface_create_from_png((fixtureDir() + s.file).c_str());
    ASSERT_EQ(cairo_surface_status(want), CAIRO_STATUS_SUCCESS) << s.file;
    ASSERT_EQ(cairo_image_surface_get_width(want), s.width) << s.file;
    ASSERT_EQ(cairo_image_surface_get_height(want), s.height) << s.file;
    const unsigned char* gd = cairo_image_surface_get_data(got);
    const unsigned char* wd = cairo_image_surface_get_data(want);
    const int gs = cairo_image_surface_get_stride(got), ws = cairo_image_surface_get_stride(want);
    int worstSheet = 0;
    for (const Cell& c : s.cells) {
      int painted = 0, off = 0, worst = 0;
      long inkGot = 0, inkWant = 0;
      for (int y = c.y; y < c.y + c.h; ++y) {
        for (int x = c.x; x < c.x + c.w; ++x) {
          uint32_t a, b;
          std::memcpy(&a, gd + y * gs + x * 4, 4);
          std::memcpy(&b, wd + y * ws + x * 4, 4);
          int d = 0;
          for (int sh = 0; sh < 32; sh += 8) d = std::max(d, std::abs(int((a >> sh) & 0xff) - int((b >> sh) & 0xff)));
          inkGot += a >> 24, inkWant += b >> 24;
          if ((a >> 24) || (b >> 24)) ++painted;
          if (d > 4) ++off;
          worst = std::max(worst, d);
        }
      }
      worstSheet = std::max(worstSheet, worst);
      // Anti-aliasing may differ by a few levels along the edges; the shape itself may not.
      EXPECT_LE(off, std::max(2, painted / 100)) << c.what << ": " << off << " of " << painted
                                                 << " pixels differ by more than 4 levels (worst " << worst << ")";
      EXPECT_LE(worst, 48) << c.what;
      EXPECT_NEAR(inkGot, inkWant, inkWant / 200 + 255) << c.what << ": the covered area differs";
    }
    std::printf("%s: worst channel difference %d\n", s.file.c_str(), worstSheet);
    cairo_surface_destroy(want);
    cairo_surface_destroy(got);
  }
}

}  // namespace
}  // namespace ui
