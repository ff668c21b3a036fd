/*
 * Lays out the content and its overlaid bar, and turns wheel, drag and direct calls into one
 * offset. They meet in VScroll::ScrollTo(), which stores the offset and lets
 * ScrollRenderer::Layout() clamp it, move the content and place the bar. The renderer and the bar
 * hold plain pointers to the VScroll, which must outlive them.
 */
#include "platform/gui/scroll.h"

#include <algorithm>

#include "platform/gui/app.h"

namespace ql::gui {

// The bar: thin at rest, wider under the pointer; dragging it scrolls in proportion.
class ScrollBar : public Widget, public Draggable, public Hoverable {
 public:
  explicit ScrollBar(VScroll* owner) : owner_(owner) {}

  void Dragged(const DragEvent& ev) override {
    Size area = owner_->GetSize();
    float contentH = owner_->content ? owner_->content->GetSize().height : 0;
    float track = area.height - GetSize().height;
    if (track <= 0) return;
    // The bar's free track stands for the content's whole range: with an area of 100, content of
    // 400 and a bar of 25, one unit of drag scrolls 300 / 75 = 4.
    owner_->ScrollTo(owner_->Offset() + ev.dy * (contentH - area.height) / track);
  }
  void DragEnd() override {}
  void MouseIn(const PointEvent&) override {
    hovered_ = true;
    owner_->Refresh();
  }
  void MouseMoved(const PointEvent&) override {}
  void MouseOut() override {
    hovered_ = false;
    owner_->Refresh();
  }
  bool Hovered() const { return hovered_; }
  std::string Kind() const override { return "scrollbar"; }

 protected:
  std::unique_ptr<WidgetRenderer> CreateRenderer() override {
    auto r = std::make_shared<Rectangle>(ThemeColor(kColorScrollBar), 3);
    rect_ = r;
    return std::make_unique<SimpleRenderer>(Objects{r});
  }

 private:
  friend class ScrollRenderer;
  VScroll* owner_;
  bool hovered_ = false;
  std::shared_ptr<Rectangle> rect_;
};

class ScrollRenderer : public WidgetRenderer {
 public:
  explicit ScrollRenderer(VScroll* s) : s_(s), bar_(std::make_shared<ScrollBar>(s)) {}

  void Layout(Size size) override {
    float contentH = 0;
    if (s_->content) {
      Size min = s_->content->MinSize();
      contentH = std::max(min.height, size.height);
      s_->content->Resize({size.width, contentH});
    }
    float maxOff = std::max(0.0f, contentH - size.height);
    s_->offset_ = std::clamp(s_->offset_, 0.0f, maxOff);
    if (s_->content) s_->content->Move({0, -s_->offset_});
    // Returning here also keeps maxOff from being a zero divisor below.
    if (maxOff <= 0 || size.height <= 0) {
      bar_->Hide();
      return;
    }
    float small = ThemeSize(kSizeScrollBarSmall), wide = ThemeSize(kSizeScrollBar);
    float w = bar_->Hovered() ? wide : small;
    // The bar's share of the area equals the area's share of the content, but at least 20, or the
    // area's height if that is less: an area of 100 over content of 1000 gives 10, raised to 20.
    float h = std::max(std::min(size.height, 20.0f), size.height * size.height / contentH);
    float y = (size.height - h) * s_->offset_ / maxOff;
    bar_->Move({size.width - w - 2, y});
    bar_->Resize({w, h});
    // rect_ is empty until the bar's renderer has been created.
    if (bar_->rect_) {
      bar_->rect_->fillColor = ThemeColor(kColorScrollBar);
      bar_->rect_->cornerRadius = w / 2;
    }
    bar_->Show();
  }

  Size MinSize() override {
    Size c = s_->content ? s_->content->MinSize() : Size{};
    return {std::max(s_->min_.width, c.width), s_->min_.height};
  }

  void Refresh() override {
    Layout(s_->GetSize());
    if (s_->content) s_->content->Refresh();
  }

  Objects GetObjects() override {
    Objects o;
    if (s_->content) o.push_back(s_->content);
    o.push_back(bar_);
    return o;
  }

 private:
  VScroll* s_;
  std::shared_ptr<ScrollBar> bar_;
};

VScroll::VScroll(ObjectPtr c) : content(std::move(c)) {}

std::unique_ptr<WidgetRenderer> VScroll::CreateRenderer() { return std::make_unique<ScrollRenderer>(this); }

void VScroll::ScrollTo(float offset) {
  float before = offset_;
  offset_ = std::max(0.0f, offset);
  if (HasRenderer()) Renderer().Layout(GetSize());  // clamps and moves the content
  // Compared after clamping, so scrolling on at either end neither calls OnScrolled nor repaints.
  // Before there is a renderer, the upper limit is not applied yet.
  if (offset_ != before) {
    if (OnScrolled) OnScrolled(offset_);
    CanvasObject::Refresh();
  }
}

void VScroll::ScrollToBottom() {
  float contentH = content ? std::max(content->MinSize().height, GetSize().height) : 0;
  ScrollTo(contentH - GetSize().height);
}

void VScroll::Scrolled(const ScrollEvent& ev) { ScrollTo(offset_ - ev.dy); }

void VScroll::Refresh() {
  App* app = CurrentApp();
  if (app && !app->OnUIThread()) {
    Widget::Refresh();  // posts
    return;
  }
  // An offset that shrinks here because the content got shorter is not reported to OnScrolled.
  if (HasRenderer()) Renderer().Layout(GetSize());
  CanvasObject::Refresh();
}

}  // namespace ql::gui
