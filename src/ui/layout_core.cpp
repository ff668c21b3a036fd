/*
 * Turns the minimum sizes of children into a container's own minimum size (Measure) and into a
 * rectangle for each child (Place). Place returns one entry per child in the given order, so index
 * i belongs to child i. The row, stack and fill cores leave a hidden child's entry at its default
 * and give it no room; the inset, fixed, centre and column cores do not look at visibility.
 */
#include "src/ui/layout_core.h"

#include <algorithm>
#include <cmath>

namespace ui {
namespace {

// Sum of the visible children's heights (or widths) with `gap` between them, and the largest of
// the other dimension.
Extent stackExtent(std::span<const ChildBox> kids, float gap, bool horizontal, bool visibleOnly) {
  Extent e;
  int n = 0;
  for (const ChildBox& k : kids) {
    if (visibleOnly && !k.visible) continue;
    ++n;
    if (horizontal) {
      e.w += k.minW;
      e.h = std::max(e.h, k.minH);
    } else {
      e.h += k.minH;
      e.w = std::max(e.w, k.minW);
    }
  }
  // Gaps lie only between counted children: three of width 10 with gap 4 need 38. The test keeps
  // an empty stack from getting a negative gap.
  if (n >= 2) {
    (horizontal ? e.w : e.h) += gap * static_cast<float>(n - 1);
  }
  return e;
}

}  // namespace

// Rounds halves away from zero: 10.5 becomes 11.
float roundUnit(double v) { return static_cast<float>(std::round(v)); }

Extent HRowCore::Measure(std::span<const ChildBox> kids) const {
  return stackExtent(kids, gap, true, true);
}

std::vector<Placement> HRowCore::Place(std::span<const ChildBox> kids, Extent size) const {
  std::vector<Placement> out(kids.size());
  // Never negative, so in a row that is too narrow the children keep their minimum widths and run
  // past the edge.
  const float spare = std::max(0.0f, size.w - Measure(kids).w);
  float x = 0;
  for (std::size_t i = 0; i < kids.size(); ++i) {
    const ChildBox& k = kids[i];
    if (!k.visible) continue;
    float w = k.minW;
    // With width 100 and a measured 70, the fill child gets 30 more. If it is hidden or the index
    // matches no child, the room stays empty at the end.
    if (static_cast<int>(i) == fill) w += spare;
    const float y = top ? 0.0f : roundUnit((static_cast<double>(size.h) - k.minH) / 2);
    out[i] = {x, y, w, k.minH, true};
    x = x + w + gap;
  }
  return out;
}

Extent VStackCore::Measure(std::span<const ChildBox> kids) const {
  return stackExtent(kids, gap, false, true);
}

std::vector<Placement> VStackCore::Place(std::span<const ChildBox> kids, Extent size) const {
  std::vector<Placement> out(kids.size());
  float y = 0;
  for (std::size_t i = 0; i < kids.size(); ++i) {
    if (!kids[i].visible) continue;
    out[i] = {0, y, size.w, kids[i].minH, true};
    y += kids[i].minH + gap;
  }
  return out;
}

Extent VFillCore::Measure(std::span<const ChildBox> kids) const {
  return stackExtent(kids, 0, false, true);
}

std::vector<Placement> VFillCore::Place(std::span<const ChildBox> kids, Extent size) const {
  std::vector<Placement> out(kids.size());
  // The same rule as in the row, applied to height and without gaps.
  const float spare = std::max(0.0f, size.h - Measure(kids).h);
  float y = 0;
  for (std::size_t i = 0; i < kids.size(); ++i) {
    if (!kids[i].visible) continue;
    float h = kids[i].minH;
    if (static_cast<int>(i) == fill) h += spare;
    out[i] = {0, y, size.w, h, true};
    y += h;
  }
  return out;
}

Extent InsetCore::Measure(std::span<const ChildBox> kids) const {
  Extent e;
  for (const ChildBox& k : kids) {
    e.w = std::max(e.w, k.minW);
    e.h = std::max(e.h, k.minH);
  }
  return {e.w + left + right, e.h + top + bottom};
}

std::vector<Placement> InsetCore::Place(std::span<const ChildBox> kids, Extent size) const {
  return std::vector<Placement>(kids.size(),
                                Placement{left, top, size.w - left - right, size.h - top - bottom, true});
}

Extent FixedSizeCore::Measure(std::span<const ChildBox>) const { return {W, H}; }

std::vector<Placement> FixedSizeCore::Place(std::span<const ChildBox> kids, Extent) const {
  return std::vector<Placement>(kids.size(), Placement{0, 0, W, H, true});
}

Extent CenterCore::Measure(std::span<const ChildBox> kids) const {
  Extent e;
  for (const ChildBox& k : kids) {
    e.w = std::max(e.w, k.minW);
    e.h = std::max(e.h, k.minH);
  }
  return e;
}

std::vector<Placement> CenterCore::Place(std::span<const ChildBox> kids, Extent size) const {
  std::vector<Placement> out;
  out.reserve(kids.size());
  for (const ChildBox& k : kids) {
    out.push_back({roundUnit((static_cast<double>(size.w) - k.minW) / 2),
                   roundUnit((static_cast<double>(size.h) - k.minH) / 2), k.minW, k.minH, true});
  }
  return out;
}

Extent ColumnsCore::Measure(std::span<const ChildBox> kids) const {
  return stackExtent(kids, gap, true, false);
}

std::vector<Placement> ColumnsCore::Place(std::span<const ChildBox> kids, Extent size) const {
  std::vector<Placement> out(kids.size());
  const std::size_t n = kids.size();
  float total = 0;
  // Weights beyond the number of children do not count towards the total.
  for (std::size_t i = 0; i < n && i < weights.size(); ++i) total += weights[i];
  // Avoids dividing by zero; the children then keep default placements.
  if (total == 0) return out;
  const float gaps = n > 1 ? static_cast<float>(n - 1) * gap : 0.0f;
  const float avail = size.w - gaps;
  float x = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Weights 1 and 2 in width 310 with gap 10 share 300: widths 100 and 200, the second at x 110.
    // A child without a weight gets width 0 but still takes a gap.
    const float w = i < weights.size() ? weights[i] * avail / total : 0.0f;
    out[i] = {x, 0, w, size.h, true};
    x = x + w + gap;
  }
  return out;
}

}  // namespace ui
