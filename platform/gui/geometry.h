// Sizes, positions and colours of the toolkit. Units are device-independent (one unit is one pixel at
// scale 1); everything is a 32-bit float.
#pragma once

#include <cstdint>
#include <string>

namespace ql::gui {

struct Size {
  float width = 0;
  float height = 0;
  friend bool operator==(const Size&, const Size&) = default;
  Size Max(const Size& o) const { return {width > o.width ? width : o.width, height > o.height ? height : o.height}; }
};

struct Position {
  float x = 0;
  float y = 0;
  friend bool operator==(const Position&, const Position&) = default;
  Position operator+(const Position& o) const { return {x + o.x, y + o.y}; }
  Position operator-(const Position& o) const { return {x - o.x, y - o.y}; }
};

// 8-bit RGBA, not premultiplied.
struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Color&, const Color&) = default;
  bool Transparent() const { return a == 0; }
  Color WithAlpha(uint8_t alpha) const { return {r, g, b, alpha}; }
};

inline constexpr Color kTransparent{0, 0, 0, 0};

// "#rrggbbaa" in lower case.
std::string ColorHex(Color c);

// Rounds to the nearest whole unit, halves away from zero (computed in double precision).
float RoundUnit(double v);

}  // namespace ql::gui
