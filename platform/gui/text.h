// Text measuring with Pango (HarfBuzz, fontconfig). Measuring and painting use the same font map,
// options (no hinting, fractional metrics) and font description, so a text drawn at its measured size
// fits exactly. Safe to call from any thread; results are cached.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/gui/geometry.h"
#include "platform/gui/object.h"

namespace ql::gui {

// Logical size of one line of `text` at text size `size` (the font's pixel size in units).
Size MeasureText(std::string_view text, float size, TextStyle style = {});

// Ascent of one line (distance from the top of the line box to the baseline).
float TextAscent(float size, TextStyle style = {});

// The environment variable read when the application object is created: a font file path that is
// used before every other font.
inline constexpr const char* kFontOverrideEnv = "QUAYLINE_FONT";

// Registers the font file with fontconfig and puts its family first for text (monospace text keeps its
// monospace family first and falls back to the override next).
// Empty path removes the override. Clears the measuring cache.
Status SetFontOverride(const std::string& path);
// The family name of the override, empty when none is set.
std::string FontOverrideFamily();

// What fontconfig offers the window, through the process's configuration that Pango draws with:
// how many fonts (the font override counts once it is set) and the font folders the configuration
// names. With no font at all every text is drawn as boxes and Pango's line heights are unset.
struct FontSearch {
  int fonts = 0;
  std::vector<std::string> folders;
};
FontSearch SearchFonts();

// The font families tried in order for a style (override first), as Pango reads them.
std::string FontFamilies(TextStyle style);

}  // namespace ql::gui
