/*
 * Checks the UI's tone palettes, the toolkit theme, the Chinese/English switch and the tinted SVG
 * glyphs. Colours are mostly compared as hex text from ColorHex, so a failure prints a readable
 * value. The language tests change the process-wide globalLang, which their fixture saves and puts
 * back. The last test writes the glyph documents to files for a Python checker, then has the
 * toolkit rasterise the same glyphs and inspects the pixels.
 */
#include <cairo.h>

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/gui/internal.h"
#include "platform/gui/theme.h"
#include "src/ui/glyphs.h"
#include "src/ui/lang.h"
#include "src/ui/theme.h"
#include "tests/src/ui/test_support.h"

namespace ui {
namespace {

namespace g = ql::gui;

TEST(Tones, PaletteTriples) {
  struct Case {
    Tone tone;
    const char *text, *bg, *accent;
  } cases[] = {
      {ToneNeutral, "#475569ff", "#f1f5f9ff", "#94a3b8ff"},
      {ToneInfo, "#3a5fd9ff", "#eef2ffff", "#4c7cffff"},
      {ToneSuccess, "#15803dff", "#ecfdf3ff", "#22c55eff"},
      {ToneWarning, "#b45309ff", "#fffbebff", "#f59e0bff"},
      {ToneDanger, "#b91c1cff", "#fef2f2ff", "#ef4444ff"},
      {7, "#475569ff", "#f1f5f9ff", "#94a3b8ff"},
      {-1, "#475569ff", "#f1f5f9ff", "#94a3b8ff"},
  };
  // The rows with the bare numbers 7 and -1 expect the neutral triple, so palette() has to fall
  // back for such values and cannot simply index a table by tone.
  for (const Case& c : cases) {
    const TonePalette p = palette(c.tone);
    EXPECT_EQ(g::ColorHex(p.text), c.text) << c.tone;
    EXPECT_EQ(g::ColorHex(p.bg), c.bg) << c.tone;
    EXPECT_EQ(g::ColorHex(p.accent), c.accent) << c.tone;
  }
  EXPECT_EQ(g::ColorHex(ColorScrim), "#0f172a73");
}

TEST(ManagerTheme, OwnAnswersForEveryVariantAndLightDefaultsOtherwise) {
  const ManagerTheme theme;
  const g::ThemePtr def = g::DefaultTheme();
  struct Case {
    const char* name;
    const char* hex;
  } colors[] = {
      {"background", "#f4f6faff"},      {"button", "#ffffffff"},        {"error", "#dc2626ff"},
      {"focus", "#4c7cff7f"},           {"foreground", "#0f172aff"},    {"hyperlink", "#4c7cffff"},
      {"inputBackground", "#ffffffff"}, {"inputBorder", "#cbd5e1ff"},   {"menuBackground", "#ffffffff"},
      {"overlayBackground", "#ffffffff"}, {"placeholder", "#94a3b8ff"}, {"primary", "#4c7cffff"},
      {"scrollBar", "#64748b6e"},       {"selection", "#4c7cff40"},     {"separator", "#eef1f5ff"},
      {"success", "#16a34aff"},
  };
  for (const Case& c : colors) {
    EXPECT_EQ(g::ColorHex(theme.GetColor(c.name, g::ThemeVariant::Light)), c.hex) << c.name;
    // The same hex is expected for Dark as for Light: the theme's own colours ignore the variant.
    EXPECT_EQ(g::ColorHex(theme.GetColor(c.name, g::ThemeVariant::Dark)), c.hex) << c.name;
  }
  // Names the theme does not answer itself go to the default theme, and with its Light variant
  // even when Dark was asked for. Passing the variant through would mix dark parts into a light
  // window.
  for (const char* other : {"disabled", "hover", "shadow", "warning", "pressed"}) {
    EXPECT_EQ(theme.GetColor(other, g::ThemeVariant::Dark), def->GetColor(other, g::ThemeVariant::Light)) << other;
  }
  EXPECT_EQ(theme.GetSize("text"), 14);
  EXPECT_EQ(theme.GetSize("padding"), 4);
  EXPECT_EQ(theme.GetSize("inputRadius"), 8);
  EXPECT_EQ(theme.GetSize("innerPadding"), 10);
  for (const char* other : {"scrollBar", "inputBorder", "headingText"}) {
    EXPECT_EQ(theme.GetSize(other), def->GetSize(other)) << other;
  }
  const g::ResourcePtr ours = theme.Icon("info"), theirs = def->Icon("info");
  // Either both themes have the icon or neither does; once that holds, checking one pointer is
  // enough before both are dereferenced.
  ASSERT_EQ(ours == nullptr, theirs == nullptr);
  if (ours) {
    EXPECT_EQ(ours->content, theirs->content);
  }
}

// globalLang outlives a single test, so without the restore the language left by one test would
// leak into whichever runs next.
class LangTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = globalLang.load(); }
  void TearDown() override { globalLang.store(saved_); }
  int32_t saved_ = 0;
};

TEST_F(LangTest, LocaleNames) {
  struct Case {
    const char* name;
    int32_t want;
  } cases[] = {{"zh-TW", 0}, {"ZH-hk", 0}, {"zh-Hans-CN", 0}, {"zH", 0}, {"en-US", 1},
               {"ja-JP", 1}, {"z", 1},     {"", 1},           {"xzh", 1}};
  // Only a leading "zh", in either case, means Chinese (0). "z" is too short, "xzh" has the
  // letters in the wrong place, and an empty name also gives 1.
  for (const Case& c : cases) EXPECT_EQ(langFromLocaleName(c.name), c.want) << c.name;
}

TEST_F(LangTest, FlagChoosesTheText) {
  globalLang.store(0);
  EXPECT_EQ(T("未激活", "Inactive"), "未激活");
  EXPECT_TRUE(IsZH());
  EXPECT_EQ(LangToggleLabel(), "EN");
  globalLang.store(1);
  EXPECT_EQ(T("未激活", "Inactive"), "Inactive");
  EXPECT_EQ(LangToggleLabel(), "中");
  globalLang.store(2);  // any value but 0 is English
  EXPECT_EQ(T("未激活", "Inactive"), "Inactive");
  EXPECT_FALSE(IsZH());
  // From 2 the toggle goes to 0, so it asks whether the flag is zero; computing 1 - flag would
  // give -1 here.
  ToggleLang();
  EXPECT_EQ(globalLang.load(), 0);
  ToggleLang();
  ToggleLang();
  EXPECT_EQ(globalLang.load(), 0);
}

TEST(Glyphs, TintedResourceNamesAndDocuments) {
  const g::ResourcePtr check = glyphCheck.In(ColorSuccess);
  // The name carries the tint as six hex digits, so one glyph in two colours gives two differently
  // named resources.
  EXPECT_EQ(check->name, "check-16a34a.svg");
  EXPECT_NE(check->content.find(R"(fill="#16a34a")"), std::string::npos);
  EXPECT_TRUE(g::IsSVG(*check));
  EXPECT_EQ(glyphCopy.In(ColorInkFaint)->name, "copy-94a3b8.svg");
  // Alpha is dropped from both the name and the fill.
  EXPECT_EQ(glyphRing.In(ColorScrim)->name, "ring-0f172a.svg");
  EXPECT_NE(glyphTelegram.Document(ColorInk).find(R"(viewBox="0 0 256 256")"), std::string::npos);
  // Pins the whole document. Colour {1, 2, 3, 4} becomes #010203: each channel is padded to two
  // digits and the alpha of 4 is left out.
  EXPECT_EQ(glyphQQ.Document({1, 2, 3, 4}),
            std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path fill="#010203" d=")") +
                std::string(glyphQQ.path) + R"("/></svg>)");
  std::set<std::string_view> names;
  for (const Glyph* gl : allGlyphs) names.insert(gl->name);
  // The set drops duplicates, so two glyphs sharing a name would leave it short. The number has to
  // change along with allGlyphs.
  EXPECT_EQ(names.size(), 24u);
  EXPECT_TRUE(names.count("check-circle") && names.count("radio-on") && names.count("lock-open"));
}

// Every glyph document is plain SVG as a standard XML reader sees it, renders to something, and
// paints only in its tint.
TEST(Glyphs, DocumentsParseRenderAndCarryTheTint) {
  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const Color tint{22, 163, 74, 255};
  std::vector<std::string> args = {"/usr/bin/python3", std::string(QL_SOURCE_DIR) + "/tests/src/ui/check_svg.py"};
  for (const Glyph* gl : allGlyphs) {
    const auto file = dir.path() / (std::string(gl->name) + ".svg");
    // The stream is a temporary, closed at the end of this statement, so each file is complete
    // before the script reads it.
    std::ofstream(file) << gl->In(tint)->content;
    args.push_back(file.string());
  }
  ASSERT_EQ(testing::runProgram(args), 0) << "check_svg.py found malformed glyph documents";

  for (const Glyph* gl : allGlyphs) {
    // The toolkit's own icon renderer, as the window draws it.
    cairo_surface_t* s = g::internal::RasterFor(*gl->In(tint), 48, 48);
    ASSERT_NE(s, nullptr) << gl->name;
    // Cairo requires a flush before the pixel memory is read directly.
    cairo_surface_flush(s);
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    int painted = 0, offTint = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Rows are stride bytes apart, which may be more than w * 4. Each pixel is a native-endian
        // 32-bit word with alpha in the top byte and colours premultiplied by it.
        const uint32_t px = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
        const int a = px >> 24;
        // Skips faint edge pixels, where dividing by a small alpha would magnify the 8-bit
        // rounding error, and also keeps zero out of the division below.
        if (a < 128) continue;
        ++painted;
        // Un-premultiply and compare with the tint.
        const int r = ((px >> 16) & 0xff) * 255 / a, gg = ((px >> 8) & 0xff) * 255 / a, b = (px & 0xff) * 255 / a;
        // Allows for rounding: blue 74 at alpha 128 is stored as 37 and comes back as 37 * 255 /
        // 128 = 73.
        if (std::abs(r - tint.r) > 3 || std::abs(gg - tint.g) > 3 || std::abs(b - tint.b) > 3) ++offTint;
      }
    }
    EXPECT_EQ(w, 48);
    // Of 2304 pixels, more than 115 and fewer than 2073 must be painted, which catches both an
    // empty glyph and a filled square.
    EXPECT_GT(painted, 48 * 48 / 20) << gl->name << " paints almost nothing";
    EXPECT_LT(painted, 48 * 48 * 9 / 10) << gl->name << " fills its whole square";
    EXPECT_EQ(offTint, 0) << gl->name;
  }
}

}  // namespace
}  // namespace ui
