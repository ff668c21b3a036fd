// Widgets: objects whose canvas objects are made lazily by a renderer. A widget keeps its state in
// fields; its renderer builds the canvas objects once, lays them out, and re-applies the state on
// Refresh().
#pragma once

#include <memory>
#include <string>

#include "platform/gui/object.h"

namespace ql::gui {

class WidgetRenderer {
 public:
  virtual ~WidgetRenderer() = default;
  // Places the renderer's objects inside a widget of `size` (positions relative to the widget).
  virtual void Layout(Size size) = 0;
  virtual Size MinSize() = 0;
  // Re-applies the widget's state to the objects (the widget then asks for a redraw).
  virtual void Refresh() = 0;
  virtual Objects GetObjects() = 0;
  virtual void Destroy() {}
};

// A renderer over a fixed list of objects; derive and override what differs.
class SimpleRenderer : public WidgetRenderer {
 public:
  explicit SimpleRenderer(Objects objects) : objects_(std::move(objects)) {}
  // Every object fills the widget.
  void Layout(Size size) override;
  // The largest minimum size of the objects.
  Size MinSize() override;
  // Refreshes every object.
  void Refresh() override;
  Objects GetObjects() override { return objects_; }

 protected:
  Objects objects_;
};

class Widget : public CanvasObject {
 public:
  ~Widget() override;

  // Builds the renderer on first use.
  WidgetRenderer& Renderer();
  bool HasRenderer() const { return renderer_ != nullptr; }

  void Resize(Size s) override;  // and lays the renderer out at the new size
  Size MinSize() override;       // the renderer's
  // Re-applies the state through the renderer (when it exists) and asks for a redraw; posted to the UI
  // thread when called from another thread.
  void Refresh() override;
  Objects Children() override;
  std::string Kind() const override;  // the demangled type name, e.g. "ql::ui::Button"

 protected:
  virtual std::unique_ptr<WidgetRenderer> CreateRenderer() = 0;

 private:
  std::unique_ptr<WidgetRenderer> renderer_;
};

}  // namespace ql::gui
