/*
 * Builds small one-colour SVG images from outlines kept as compile-time data. In names a resource
 * after the glyph and its tint and fills it with the text from Document; both spell the colour
 * through hexRGB, so name and content agree. The outlines are constant-initialised, so start-up
 * code elsewhere may read them before main. The header must stay included, because its extern
 * declarations give these const objects external linkage.
 */
#include "src/ui/glyphs.h"

#include <fmt/format.h>

namespace ui {

// Each channel is padded to two lower-case digits, so (255, 128, 0) gives ff8000. Without the
// padding a small channel would shorten the string and break the fill colour.
std::string hexRGB(ql::gui::Color c) { return fmt::format("{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

// Placeholder 0 is used twice because the drawing area is square. The path goes in unescaped, so
// it must not hold quotes or markup characters.
std::string Glyph::Document(ql::gui::Color c) const {
  return fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {0} {0}"><path fill="#{1}" d="{2}"/></svg>)",
                     viewBox, hexRGB(c), path);
}

// Two colours that differ only in alpha share both name and document, so a cached copy of one
// serves the other.
ql::gui::ResourcePtr Glyph::In(ql::gui::Color c) const {
  return ql::gui::NewStaticResource(fmt::format("{}-{}.svg", name, hexRGB(c)), Document(c));
}

// Filled outlines on a 24-unit grid (256 for the Telegram mark). Holes run against the outline's
// direction, so the default non-zero fill rule cuts them out.
constinit const Glyph glyphTelegram{"telegram", 256,
        "M128 0A128 128 0 1 1 128 256A128 128 0 1 1 128 0Z"
        "M91 130L166 86L98 138L101 177L123 154L168 188L194 60L45 119Z"};
// The body runs counter-clockwise here, from the top down its left side, so the two eyes and the
// scarf run clockwise to be cut out. Reversing the body alone would fill them in.
constinit const Glyph glyphQQ{"qq", 24,
        "M12 1.8C8.6 1.8 6.6 4.4 6.6 7.8C6.6 8.4 6.6 9 6.7 9.5C5.6 10.9 4.5 12.8 4.2 14.8C4 16.3 4.4 17.2 4.9 17.2C5.3 17.2 5.8 16.6 6.2 15.9C6.5 17.1 7.1 18.1 7.9 18.9C6.9 19.3 6.2 19.9 6.2 20.6C6.2 21.6 8.1 22.2 10.3 22.2C11 22.2 11.6 22.1 12 21.9C12.4 22.1 13 22.2 13.7 22.2C15.9 22.2 17.8 21.6 17.8 20.6C17.8 19.9 17.1 19.3 16.1 18.9C16.9 18.1 17.5 17.1 17.8 15.9C18.2 16.6 18.7 17.2 19.1 17.2C19.6 17.2 20 16.3 19.8 14.8C19.5 12.8 18.4 10.9 17.3 9.5C17.4 9 17.4 8.4 17.4 7.8C17.4 4.4 15.4 1.8 12 1.8Z"
        "M10.3 5.9A0.9 1.3 0 1 1 10.3 8.5A0.9 1.3 0 1 1 10.3 5.9Z"
        "M13.7 5.9A0.9 1.3 0 1 1 13.7 8.5A0.9 1.3 0 1 1 13.7 5.9Z"
        "M7.6 10.6C10.5 11.8 13.5 11.8 16.4 10.6L16.8 11.7C13.7 13.1 10.3 13.1 7.2 11.7Z"};
// Windings add up: the outer circle counts +1 and the inner one -1, which leaves a ring 2 units
// wide, and the two ellipses do the same for the meridian. The bar adds +1 across both hollows, so
// the equator stays solid.
constinit const Glyph glyphGlobe{"globe", 24,
        "M12 2A10 10 0 1 1 12 22A10 10 0 1 1 12 2Z"
        "M12 4A8 8 0 1 0 12 20A8 8 0 1 0 12 4Z"
        "M12 2A4.5 10 0 1 1 12 22A4.5 10 0 1 1 12 2Z"
        "M12 4A2.5 8 0 1 0 12 20A2.5 8 0 1 0 12 4Z"
        "M2.2 11L21.8 11L21.8 13L2.2 13Z"};
constinit const Glyph glyphOpen{"open", 24,
        "M11 5V7H5V19H17V13H19V19A2 2 0 0 1 17 21H5A2 2 0 0 1 3 19V7A2 2 0 0 1 5 5Z"
        "M14 3H21V10H19V6.41L10.71 14.71L9.29 13.29L17.59 5H14Z"};
// The back sheet is an open angle that stops at 6, while the front sheet starts at 8, which leaves
// a gap of 2 units between them.
constinit const Glyph glyphCopy{"copy", 24,
        "M10 8H19A2 2 0 0 1 21 10V19A2 2 0 0 1 19 21H10A2 2 0 0 1 8 19V10A2 2 0 0 1 10 8Z"
        "M10 19L19 19L19 10L10 10Z"
        "M5 3H14A2 2 0 0 1 16 5V6H14V5H5V14H6V16H5A2 2 0 0 1 3 14V5A2 2 0 0 1 5 3Z"};
constinit const Glyph glyphCheck{"check", 24,
        "M3.6 12.4L5 11L9.5 15.5L19 6L20.4 7.4L9.5 18.3Z"};
constinit const Glyph glyphClose{"close", 24,
        "M12 10.59L17.29 5.29L18.71 6.71L13.41 12L18.71 17.29L17.29 18.71L12 13.41L6.71 18.71L5.29 17.29L10.59 12L5.29 6.71L6.71 5.29Z"};
// One closed contour: out along an arc of radius 8, round the arrowhead, and back along radius 6
// with the sweep flag flipped, so the band is 2 units wide.
constinit const Glyph glyphRefresh{"refresh", 24,
        "M19.52 14.74A8 8 0 1 1 14.74 4.48L15.59 2.13L18.62 6.96L13.2 8.71L14.05 6.36A6 6 0 1 0 17.64 14.05Z"};
constinit const Glyph glyphDownload{"download", 24,
        "M11 3H13V11H17.5L12 16.5L6.5 11H11Z"
        "M4 19L20 19L20 21L4 21Z"};
constinit const Glyph glyphUpload{"upload", 24,
        "M12 3L17.5 8.5H13V16H11V8.5H6.5Z"
        "M4 19L20 19L20 21L4 21Z"};
constinit const Glyph glyphDelete{"delete", 24,
        "M3 5H9V3.5A1.5 1.5 0 0 1 10.5 2H13.5A1.5 1.5 0 0 1 15 3.5V5H21V7H3Z"
        "M10.5 5L13.5 5L13.5 3.5L10.5 3.5Z"
        "M5.5 8.5H18.5L17.6 20A1.5 1.5 0 0 1 16.1 21.5H7.9A1.5 1.5 0 0 1 6.4 20Z"
        "M9.25 18.5L10.75 18.5L10.75 11L9.25 11Z"
        "M13.25 18.5L14.75 18.5L14.75 11L13.25 11Z"};
constinit const Glyph glyphPlay{"play", 24,
        "M7 4.5L19.5 12L7 19.5Z"};
// This disc is drawn with sweep 0, unlike the other discs, because the question mark and its dot
// run clockwise and must oppose it.
constinit const Glyph glyphHelp{"help", 24,
        "M12 2A10 10 0 1 0 12 22A10 10 0 1 0 12 2Z"
        "M8.25 9A3.75 3.75 0 1 1 14.87 11.41L13 13V14.5H11V12.5L13.34 10.12A1.75 1.75 0 1 0 10.25 9Z"
        "M12 16A1.25 1.25 0 1 1 12 18.5A1.25 1.25 0 1 1 12 16Z"};
constinit const Glyph glyphInfo{"info", 24,
        "M12 2A10 10 0 1 1 12 22A10 10 0 1 1 12 2Z"
        "M12 6.25A1.25 1.25 0 1 0 12 8.75A1.25 1.25 0 1 0 12 6.25Z"
        "M11 17L13 17L13 10.5L11 10.5Z"};
constinit const Glyph glyphError{"error", 24,
        "M12 2A10 10 0 1 1 12 22A10 10 0 1 1 12 2Z"
        "M11 13.5L13 13.5L13 6.5L11 6.5Z"
        "M12 15.5A1.25 1.25 0 1 0 12 18A1.25 1.25 0 1 0 12 15.5Z"};
constinit const Glyph glyphWarning{"warning", 24,
        "M12 2.5L22.5 20.5L1.5 20.5Z"
        "M11 14.5L13 14.5L13 9L11 9Z"
        "M12 16A1.25 1.25 0 1 0 12 18.5A1.25 1.25 0 1 0 12 16Z"};
// The tick runs the other way round from the one in glyphCheck, because here it is a hole; that
// path pasted in would vanish into the disc.
constinit const Glyph glyphCheckCircle{"check-circle", 24,
        "M12 2A10 10 0 1 1 12 22A10 10 0 1 1 12 2Z"
        "M10.5 16.7L17.6 9.6L16.2 8.2L10.5 13.9L7.8 11.2L6.4 12.6Z"};
constinit const Glyph glyphRing{"ring", 24,
        "M12 2A10 10 0 1 1 12 22A10 10 0 1 1 12 2Z"
        "M12 4A8 8 0 1 0 12 20A8 8 0 1 0 12 4Z"};
// The centre disc lies inside the ring's hole and runs like the outer circle, so its winding is 1
// - 1 + 1 = 1 and it is filled.
constinit const Glyph glyphRadioOn{"radio-on", 24,
        "M12 2A10 10 0 1 1 12 22A10 10 0 1 1 12 2Z"
        "M12 4A8 8 0 1 0 12 20A8 8 0 1 0 12 4Z"
        "M12 7A5 5 0 1 1 12 17A5 5 0 1 1 12 7Z"};
// The shackle's left leg reaches the body at 11 but the right one ends at 8, and those 3 units
// make the lock look open.
constinit const Glyph glyphLockOpen{"lock-open", 24,
        "M6 11H18A2 2 0 0 1 20 13V19A2 2 0 0 1 18 21H6A2 2 0 0 1 4 19V13A2 2 0 0 1 6 11Z"
        "M11 17.5L13 17.5L13 14.5L11 14.5Z"
        "M7 11V7A5 5 0 0 1 17 7V8H15V7A3 3 0 0 0 9 7V11Z"};
constinit const Glyph glyphShield{"shield", 24,
        "M12 2L20 5V11C20 16 16.5 19.8 12 22C7.5 19.8 4 16 4 11V5Z"
        "M11 15.2L16.2 10L14.8 8.6L11 12.4L9.2 10.6L7.8 12Z"};
constinit const Glyph glyphFolder{"folder", 24,
        "M3 6A2 2 0 0 1 5 4H9.5L11.5 6H19A2 2 0 0 1 21 8V18A2 2 0 0 1 19 20H5A2 2 0 0 1 3 18Z"
        "M5 18L19 18L19 8L5 8Z"};
constinit const Glyph glyphCode{"code", 24,
        "M8.6 6.3L10 7.7L5.7 12L10 16.3L8.6 17.7L2.9 12Z"
        "M15.4 6.3L21.1 12L15.4 17.7L14 16.3L18.3 12L14 7.7Z"};
constinit const Glyph glyphPhone{"phone", 24,
        "M8.5 2H15.5A2.5 2.5 0 0 1 18 4.5V19.5A2.5 2.5 0 0 1 15.5 22H8.5A2.5 2.5 0 0 1 6 19.5V4.5A2.5 2.5 0 0 1 8.5 2Z"
        "M8 18L16 18L16 4L8 4Z"
        "M12 19.1A0.9 0.9 0 1 0 12 20.9A0.9 0.9 0 1 0 12 19.1Z"};

// A new glyph needs its entry here, its declaration and the size in both places. Too many entries
// fail to compile, but too few would leave null pointers at the end.
constinit const Glyph* const allGlyphs[24] = {
    &glyphTelegram, &glyphQQ,       &glyphGlobe,  &glyphOpen,        &glyphCopy,     &glyphCheck,
    &glyphClose,    &glyphRefresh,  &glyphDownload, &glyphUpload,    &glyphDelete,   &glyphPlay,
    &glyphHelp,     &glyphInfo,     &glyphError,  &glyphWarning,     &glyphCheckCircle, &glyphRing,
    &glyphRadioOn,  &glyphLockOpen, &glyphShield, &glyphFolder,      &glyphCode,     &glyphPhone,
};

}  // namespace ui
