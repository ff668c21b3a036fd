// The six layouts of the window as toolkit layouts, and small helpers that wrap objects in a
// container laid out by one of them. The arithmetic lives in layout_core.h.
#pragma once

#include <memory>
#include <vector>

#include "platform/gui/object.h"
#include "src/ui/layout_core.h"

namespace ui {

namespace gui = ql::gui;

// Children side by side with `gap` between visible ones; the child at position `fill` (hidden ones
// counted) takes the spare width, -1 none; `top` keeps children at the top instead of centring.
struct hrowLayout : gui::Layout {
  float gap = 0;
  int fill = -1;
  bool top = false;
  hrowLayout(float gap, int fill, bool top) : gap(gap), fill(fill), top(top) {}
  gui::Size MinSize(const gui::Objects& objects) override;
  void Arrange(const gui::Objects& objects, gui::Size size) override;
};

// Children stacked with `gap` between visible ones, each as wide as the container.
struct vstackLayout : gui::Layout {
  float gap = 0;
  explicit vstackLayout(float gap) : gap(gap) {}
  gui::Size MinSize(const gui::Objects& objects) override;
  void Arrange(const gui::Objects& objects, gui::Size size) override;
};

// Children stacked without gaps; the child at position `fill` takes the spare height.
struct vfillLayout : gui::Layout {
  int fill = -1;
  explicit vfillLayout(int fill) : fill(fill) {}
  gui::Size MinSize(const gui::Objects& objects) override;
  void Arrange(const gui::Objects& objects, gui::Size size) override;
};

// Every child fills the container less the insets.
struct insetLayout : gui::Layout {
  float top = 0, right = 0, bottom = 0, left = 0;
  insetLayout(float top, float right, float bottom, float left)
      : top(top), right(right), bottom(bottom), left(left) {}
  gui::Size MinSize(const gui::Objects& objects) override;
  void Arrange(const gui::Objects& objects, gui::Size size) override;
};

// Every child is exactly W x H.
struct fixedSizeLayout : gui::Layout {
  float W = 0, H = 0;
  fixedSizeLayout(float w, float h) : W(w), H(h) {}
  gui::Size MinSize(const gui::Objects& objects) override;
  void Arrange(const gui::Objects& objects, gui::Size size) override;
};

// Every child at its minimum size, centred (whole units). What the window centres that is not a
// text: icon tiles, badges, button rows.
struct centerLayout : gui::Layout {
  gui::Size MinSize(const gui::Objects& objects) override;
  void Arrange(const gui::Objects& objects, gui::Size size) override;
};

// Columns whose widths follow the weights, `gap` between them. Shared by reference so that
// several containers line up.
struct proportionalColumns : gui::Layout {
  std::vector<float> weights;
  float gap = 0;
  proportionalColumns(std::vector<float> weights, float gap) : weights(std::move(weights)), gap(gap) {}
  gui::Size MinSize(const gui::Objects& objects) override;
  void Arrange(const gui::Objects& objects, gui::Size size) override;
};

std::shared_ptr<proportionalColumns> newProportionalColumns(float gap, std::vector<float> weights);

// The six columns of the device-list header and of every device row.
extern const std::shared_ptr<proportionalColumns> CardColumnLayout;

// Containers laid out by a fresh copy of a layout.
std::shared_ptr<gui::Container> hrow(float gap, int fill, bool top, gui::Objects objects);
std::shared_ptr<gui::Container> vstack(float gap, gui::Objects objects);
std::shared_ptr<gui::Container> vfill(int fill, gui::Objects objects);
std::shared_ptr<gui::Container> inset(float top, float right, float bottom, float left, gui::Objects objects);
std::shared_ptr<gui::Container> fixedSize(float w, float h, gui::Objects objects);
std::shared_ptr<gui::Container> centered(gui::ObjectPtr object);

}  // namespace ui
