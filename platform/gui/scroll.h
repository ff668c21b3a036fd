// A vertical scroll area. The content is as wide as the area and at least as tall; the bar lies over
// the right edge of the content (it takes no width) and shows only while the content is taller than
// the area. The wheel scrolls it; the bar can be dragged.
#pragma once

#include <functional>

#include "platform/gui/events.h"
#include "platform/gui/widget.h"

namespace ql::gui {

class VScroll : public Widget, public Scrollable {
 public:
  explicit VScroll(ObjectPtr content);

  ObjectPtr content;
  // The area's minimum size (the content's own minimum height does not count).
  void SetMinSize(Size s) { min_ = s; }

  float Offset() const { return offset_; }
  // Clamped to [0, content height - area height].
  void ScrollTo(float offset);
  void ScrollToTop() { ScrollTo(0); }
  void ScrollToBottom();
  std::function<void(float)> OnScrolled;  // the new offset

  void Scrolled(const ScrollEvent& ev) override;
  bool ClipsChildren() const override { return true; }
  std::string Kind() const override { return "scroll"; }

  // Lays the content out again (after its minimum height changed) keeping the offset in range.
  void Refresh() override;

 protected:
  std::unique_ptr<WidgetRenderer> CreateRenderer() override;

 private:
  friend class ScrollRenderer;
  friend class ScrollBar;
  Size min_;
  float offset_ = 0;
};

}  // namespace ql::gui
