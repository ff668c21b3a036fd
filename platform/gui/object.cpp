/*
 * Keeps the state of scene objects and turns changes to it into redraw requests. Container edits
 * end in Container::Refresh, which lays the children out before asking for the redraw. Layout runs
 * down the tree, since arranging a child container resizes it and so arranges its own children.
 */
#include "platform/gui/object.h"

#include <algorithm>

#include "platform/gui/app.h"
#include "platform/gui/internal.h"
#include "platform/gui/text.h"

namespace ql::gui {

void CanvasObject::Show() {
  if (visible_) return;
  visible_ = true;
  Refresh();
}

void CanvasObject::Hide() {
  if (!visible_) return;
  visible_ = false;
  Refresh();
}

void CanvasObject::Refresh() {
  if (App* app = CurrentApp()) app->RequestRedraw();
}

Text::Text(std::string t, Color c, float size, TextStyle st)
    : text(std::move(t)), color(c), textSize(size), style(st) {}

Size Text::MinSize() {
  const uint64_t generation = internal::FontGeneration();
  // The fields are public and can change without notice, so the cached size is checked against
  // each input that it was measured from. The text comes last, as the costliest comparison.
  if (measuredSize_ == textSize && measuredGeneration_ == generation && measuredStyle_ == style &&
      measuredText_ == text) {
    return measured_;
  }
  measured_ = MeasureText(text, textSize, style);
  measuredText_ = text;
  measuredSize_ = textSize;
  measuredStyle_ = style;
  measuredGeneration_ = generation;
  return measured_;
}

Rectangle::Rectangle(Color fill, float radius) : fillColor(fill), cornerRadius(radius) {}

Circle::Circle(Color fill) : fillColor(fill) {}

Image::Image(ResourcePtr res) : resource(std::move(res)) {}

Size StackLayout::MinSize(const Objects& objects) {
  Size s;
  // Width and height are maximised separately: 30 x 10 and 20 x 40 give 30 x 40.
  for (const auto& o : objects) s = s.Max(o->MinSize());
  return s;
}

void StackLayout::Arrange(const Objects& objects, Size size) {
  for (const auto& o : objects) {
    o->Move({0, 0});
    o->Resize(size);
  }
}

Container::Container(LayoutPtr layout, Objects objects) : layout_(std::move(layout)), objects_(std::move(objects)) {}

void Container::Add(ObjectPtr o) {
  if (!o) return;
  objects_.push_back(std::move(o));
  Refresh();
}

void Container::Remove(const ObjectPtr& o) {
  auto it = std::find(objects_.begin(), objects_.end(), o);
  if (it == objects_.end()) return;
  objects_.erase(it);
  Refresh();
}

void Container::RemoveAll() {
  objects_.clear();
  Refresh();
}

void Container::SetObjects(Objects objects) {
  objects_ = std::move(objects);
  Refresh();
}

void Container::SetLayout(LayoutPtr layout) {
  layout_ = std::move(layout);
  Refresh();
}

void Container::arrange() {
  if (layout_) layout_->Arrange(objects_, size_);
}

// Lays out but does not ask for a redraw; a caller outside a refresh must do that.
void Container::Resize(Size s) {
  size_ = s;
  arrange();
}

Size Container::MinSize() { return layout_ ? layout_->MinSize(objects_) : Size{}; }

void Container::Refresh() {
  App* app = CurrentApp();
  if (app && !app->OnUIThread()) {
    if (auto self = std::static_pointer_cast<Container>(weak_from_this().lock())) {
      // The closure holds a shared pointer, so the container outlives the wait for the UI thread,
      // where the layout is then done.
      app->Post([self] { self->Refresh(); });
      return;
    }
  }
  arrange();
  CanvasObject::Refresh();
}

}  // namespace ql::gui
