// Single-colour vector icons, tinted into SVG image resources.
#pragma once

#include <string>
#include <string_view>

#include "platform/gui/geometry.h"
#include "platform/gui/resource.h"

namespace ui {

struct Glyph {
  std::string_view name;  // base name of the resource
  int viewBox;            // side of the square drawing area
  std::string_view path;  // data of one SVG path

  // One line of SVG: the path filled with c (alpha dropped) in a viewBox of 0 0 V V.
  std::string Document(ql::gui::Color c) const;
  // The document as a static resource named "<name>-<rrggbb>.svg", so differently tinted copies
  // stay apart in the toolkit's image cache.
  ql::gui::ResourcePtr In(ql::gui::Color c) const;
};

// "%02x%02x%02x" of the colour's red, green and blue.
std::string hexRGB(ql::gui::Color c);

extern const Glyph glyphTelegram;
extern const Glyph glyphQQ;
extern const Glyph glyphGlobe;
extern const Glyph glyphOpen;
extern const Glyph glyphCopy;
extern const Glyph glyphCheck;
extern const Glyph glyphClose;
extern const Glyph glyphRefresh;
extern const Glyph glyphDownload;
extern const Glyph glyphUpload;
extern const Glyph glyphDelete;
extern const Glyph glyphPlay;
extern const Glyph glyphHelp;
extern const Glyph glyphInfo;
extern const Glyph glyphError;
extern const Glyph glyphWarning;
extern const Glyph glyphCheckCircle;
extern const Glyph glyphRing;
extern const Glyph glyphRadioOn;
extern const Glyph glyphLockOpen;
extern const Glyph glyphShield;
extern const Glyph glyphFolder;
extern const Glyph glyphCode;
extern const Glyph glyphPhone;

// All 24, in the order above.
extern const Glyph* const allGlyphs[24];

}  // namespace ui
