/*
 * Formats colours as hex text and rounds halves outward: 2.5 becomes 3, -2.5 becomes -3.
 */
#include "platform/gui/geometry.h"

#include <cmath>

#include <fmt/format.h>

namespace ql::gui {

std::string ColorHex(Color c) { return fmt::format("#{:02x}{:02x}{:02x}{:02x}", c.r, c.g, c.b, c.a); }

float RoundUnit(double v) { return static_cast<float>(std::round(v)); }

}  // namespace ql::gui
