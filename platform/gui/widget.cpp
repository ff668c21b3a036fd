/*
 * Connects a widget's state to the canvas objects that its renderer makes on demand. Sizing,
 * measuring and listing children all create the renderer if needed, while Refresh() only uses an
 * existing one. Refresh() calls from other threads are reposted to the UI thread.
 */
#include "platform/gui/widget.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "platform/gui/app.h"

namespace ql::gui {

void SimpleRenderer::Layout(Size size) {
  for (const auto& o : objects_) {
    o->Move({0, 0});
    o->Resize(size);
  }
}

Size SimpleRenderer::MinSize() {
  Size s;
  for (const auto& o : objects_) s = s.Max(o->MinSize());
  return s;
}

void SimpleRenderer::Refresh() {
  for (const auto& o : objects_) o->Refresh();
}

Widget::~Widget() {
  if (renderer_) renderer_->Destroy();
}

WidgetRenderer& Widget::Renderer() {
  if (!renderer_) {
    renderer_ = CreateRenderer();
    // A new renderer has missed earlier Resize() calls, so it gets the current size at once.
    renderer_->Layout(size_);
  }
  return *renderer_;
}

void Widget::Resize(Size s) {
  size_ = s;
  Renderer().Layout(s);
}

Size Widget::MinSize() { return Renderer().MinSize(); }

void Widget::Refresh() {
  App* app = CurrentApp();
  if (app && !app->OnUIThread()) {
    // Widgets belong to the UI thread: do the work there, in the order it was asked for.
    if (auto self = std::static_pointer_cast<Widget>(weak_from_this().lock())) {
      // The captured shared pointer keeps the widget alive until the task has run.
      app->Post([self] { self->Refresh(); });
      return;
    }
  }
  if (renderer_) renderer_->Refresh();
  CanvasObject::Refresh();
}

Objects Widget::Children() { return Renderer().GetObjects(); }

std::string Widget::Kind() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // The demangled name is malloc'ed, hence the free() below, which also accepts null.
  char* s = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && s) ? s : mangled;
  std::free(s);
  return out;
}

}  // namespace ql::gui
