// The six layouts of the window as pure arithmetic over child boxes: what a child asks for
// (minimum size, visibility) in, where it goes out. The toolkit-facing layouts in layouts.h
// gather the boxes from real canvas objects and apply the placements.
#pragma once

#include <span>
#include <vector>

namespace ui {

struct ChildBox {
  float minW = 0;
  float minH = 0;
  bool visible = true;
};

struct Extent {
  float w = 0;
  float h = 0;
  bool operator==(const Extent&) const = default;
};

// Where one child goes. `placed` false: the layout leaves the child where it was.
struct Placement {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
  bool placed = false;
};

// Rounded to the nearest whole unit, halves away from zero, in double precision.
float roundUnit(double v);

struct HRowCore {
  float gap = 0;
  int fill = -1;
  bool top = false;
  Extent Measure(std::span<const ChildBox> kids) const;
  std::vector<Placement> Place(std::span<const ChildBox> kids, Extent size) const;
};

struct VStackCore {
  float gap = 0;
  Extent Measure(std::span<const ChildBox> kids) const;
  std::vector<Placement> Place(std::span<const ChildBox> kids, Extent size) const;
};

struct VFillCore {
  int fill = -1;
  Extent Measure(std::span<const ChildBox> kids) const;
  std::vector<Placement> Place(std::span<const ChildBox> kids, Extent size) const;
};

struct InsetCore {
  float top = 0, right = 0, bottom = 0, left = 0;
  Extent Measure(std::span<const ChildBox> kids) const;
  std::vector<Placement> Place(std::span<const ChildBox> kids, Extent size) const;
};

struct FixedSizeCore {
  float W = 0, H = 0;
  Extent Measure(std::span<const ChildBox> kids) const;
  std::vector<Placement> Place(std::span<const ChildBox> kids, Extent size) const;
};

// Every child at its minimum size in the middle of the container (whole units; a child larger
// than the container overflows evenly on both sides).
struct CenterCore {
  Extent Measure(std::span<const ChildBox> kids) const;
  std::vector<Placement> Place(std::span<const ChildBox> kids, Extent size) const;
};

struct ColumnsCore {
  std::vector<float> weights;
  float gap = 0;
  Extent Measure(std::span<const ChildBox> kids) const;
  std::vector<Placement> Place(std::span<const ChildBox> kids, Extent size) const;
};

}  // namespace ui
