/*
 * Answers the toolkit's size and arrange calls by way of the cores. Each call takes a snapshot of
 * the children as boxes, hands it to a core built on the spot from the layout's fields, then
 * converts the result back or moves and resizes the children. Nothing is cached between calls, so
 * a child whose minimum size or visibility changed counts from the next pass on. The container
 * helpers at the end pair a new layout with the objects they are given.
 */
#include "src/ui/layouts.h"

namespace ui {
namespace {

// Hidden children get a box too, so one index means the same child in the objects, the boxes and a
// layout's `fill`.
std::vector<ChildBox> boxes(const gui::Objects& objects) {
  std::vector<ChildBox> out;
  out.reserve(objects.size());
  for (const gui::ObjectPtr& o : objects) {
    const gui::Size m = o->MinSize();
    out.push_back({m.width, m.height, o->Visible()});
  }
  return out;
}

gui::Size toSize(Extent e) { return {e.w, e.h}; }
Extent toExtent(gui::Size s) { return {s.width, s.height}; }

// Places are matched to children by index alone, so a core has to answer in the order of the boxes
// it got. The loop ends with the shorter list: a child without an entry keeps its position and
// size, as one with `placed` false does.
void applyPlacements(const gui::Objects& objects, const std::vector<Placement>& places) {
  for (std::size_t i = 0; i < objects.size() && i < places.size(); ++i) {
    if (!places[i].placed) continue;
    objects[i]->Move({places[i].x, places[i].y});
    objects[i]->Resize({places[i].w, places[i].h});
  }
}

template <typename Core>
gui::Size measure(const Core& core, const gui::Objects& objects) {
  const std::vector<ChildBox> b = boxes(objects);
  return toSize(core.Measure(b));
}

// Reads the minimum sizes afresh instead of relying on an earlier measure, so it needs no MinSize
// call before it.
template <typename Core>
void arrange(const Core& core, const gui::Objects& objects, gui::Size size) {
  const std::vector<ChildBox> b = boxes(objects);
  applyPlacements(objects, core.Place(b, toExtent(size)));
}

}  // namespace

gui::Size hrowLayout::MinSize(const gui::Objects& o) { return measure(HRowCore{gap, fill, top}, o); }
void hrowLayout::Arrange(const gui::Objects& o, gui::Size s) { arrange(HRowCore{gap, fill, top}, o, s); }

gui::Size vstackLayout::MinSize(const gui::Objects& o) { return measure(VStackCore{gap}, o); }
void vstackLayout::Arrange(const gui::Objects& o, gui::Size s) { arrange(VStackCore{gap}, o, s); }

gui::Size vfillLayout::MinSize(const gui::Objects& o) { return measure(VFillCore{fill}, o); }
void vfillLayout::Arrange(const gui::Objects& o, gui::Size s) { arrange(VFillCore{fill}, o, s); }

// The braces fill InsetCore by position. All four values are floats, so a swapped pair would still
// compile and shift the children.
gui::Size insetLayout::MinSize(const gui::Objects& o) { return measure(InsetCore{top, right, bottom, left}, o); }
void insetLayout::Arrange(const gui::Objects& o, gui::Size s) {
  arrange(InsetCore{top, right, bottom, left}, o, s);
}

gui::Size fixedSizeLayout::MinSize(const gui::Objects& o) { return measure(FixedSizeCore{W, H}, o); }
void fixedSizeLayout::Arrange(const gui::Objects& o, gui::Size s) { arrange(FixedSizeCore{W, H}, o, s); }

gui::Size centerLayout::MinSize(const gui::Objects& o) { return measure(CenterCore{}, o); }
void centerLayout::Arrange(const gui::Objects& o, gui::Size s) { arrange(CenterCore{}, o, s); }

gui::Size proportionalColumns::MinSize(const gui::Objects& o) { return measure(ColumnsCore{weights, gap}, o); }
void proportionalColumns::Arrange(const gui::Objects& o, gui::Size s) {
  arrange(ColumnsCore{weights, gap}, o, s);
}

// The gap comes first here but last in the constructor.
std::shared_ptr<proportionalColumns> newProportionalColumns(float gap, std::vector<float> weights) {
  return std::make_shared<proportionalColumns>(std::move(weights), gap);
}

// The weights add up to 9.7, so the first column's share is 3.2 of 9.7, about a third. Built
// during static initialisation, so initialisers in other source files can't count on it being
// there.
const std::shared_ptr<proportionalColumns> CardColumnLayout =
    newProportionalColumns(12, {3.2f, 1, 1.1f, 1.1f, 1.1f, 2.2f});

std::shared_ptr<gui::Container> hrow(float gap, int fill, bool top, gui::Objects objects) {
  return gui::NewContainer(std::make_shared<hrowLayout>(gap, fill, top), std::move(objects));
}
std::shared_ptr<gui::Container> vstack(float gap, gui::Objects objects) {
  return gui::NewContainer(std::make_shared<vstackLayout>(gap), std::move(objects));
}
std::shared_ptr<gui::Container> vfill(int fill, gui::Objects objects) {
  return gui::NewContainer(std::make_shared<vfillLayout>(fill), std::move(objects));
}
// Clockwise from the top: inset(24, 24, 20, 24, ...) leaves 20 at the bottom and 24 on the other
// sides.
std::shared_ptr<gui::Container> inset(float top, float right, float bottom, float left, gui::Objects objects) {
  return gui::NewContainer(std::make_shared<insetLayout>(top, right, bottom, left), std::move(objects));
}
std::shared_ptr<gui::Container> fixedSize(float w, float h, gui::Objects objects) {
  return gui::NewContainer(std::make_shared<fixedSizeLayout>(w, h), std::move(objects));
}
std::shared_ptr<gui::Container> centered(gui::ObjectPtr object) {
  return gui::NewContainer(std::make_shared<centerLayout>(), {std::move(object)});
}

}  // namespace ui
