// The scene: canvas objects (text, rectangle, circle, image), containers with pluggable layouts.
// Positions are relative to the parent; objects are shared (std::shared_ptr) and changed only on the UI
// thread. Refresh() asks for a redraw (and, for containers and widgets, lays out again).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/geometry.h"
#include "platform/gui/resource.h"

namespace ql::gui {

class CanvasObject;
using ObjectPtr = std::shared_ptr<CanvasObject>;
using Objects = std::vector<ObjectPtr>;

class CanvasObject : public std::enable_shared_from_this<CanvasObject> {
 public:
  virtual ~CanvasObject() = default;

  Position GetPosition() const { return pos_; }
  Size GetSize() const { return size_; }
  virtual void Move(Position p) { pos_ = p; }
  virtual void Resize(Size s) { size_ = s; }
  virtual Size MinSize() { return {}; }

  bool Visible() const { return visible_; }
  virtual void Show();
  virtual void Hide();

  // Asks for a redraw. From another thread than the UI thread the call is posted to the UI thread.
  virtual void Refresh();

  // The objects drawn inside this one, in painting order (later ones lie on top).
  virtual Objects Children() { return {}; }
  // True when children are cut to this object's bounds (painting and pointer hits).
  virtual bool ClipsChildren() const { return false; }

  // Short name of the object's kind for the tree dump ("text", "rect", "circle", "image",
  // "container"; widgets default to their C++ type name).
  virtual std::string Kind() const = 0;

 protected:
  Position pos_;
  Size size_;
  bool visible_ = true;
};

enum class TextAlign { Leading, Center, Trailing };

struct TextStyle {
  bool bold = false;
  bool italic = false;
  bool monospace = false;
  friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

// One line of text, vertically centred in its bounds; its minimum size is the measured size.
class Text : public CanvasObject {
 public:
  Text(std::string text, Color color, float size = 14, TextStyle style = {});

  std::string text;
  Color color;
  float textSize;
  TextStyle style;
  TextAlign alignment = TextAlign::Leading;

  Size MinSize() override;
  std::string Kind() const override { return "text"; }

 private:
  // The last measure: layouts ask a text for its size many times, and the shared measuring cache
  // costs a lock and a hash of the text each time.
  std::string measuredText_;
  float measuredSize_ = -1;
  TextStyle measuredStyle_;
  uint64_t measuredGeneration_ = 0;
  Size measured_;
};

// A rectangle; the stroke lies inside the bounds; the corner radius is clamped to half the shorter side.
class Rectangle : public CanvasObject {
 public:
  explicit Rectangle(Color fill = kTransparent, float cornerRadius = 0);

  Color fillColor;
  Color strokeColor = kTransparent;
  float strokeWidth = 0;
  float cornerRadius;

  void SetMinSize(Size s) { min_ = s; }
  Size MinSize() override { return min_; }
  std::string Kind() const override { return "rect"; }

 private:
  Size min_;
};

// A circle of diameter min(width, height), centred in the bounds; the stroke lies inside it.
class Circle : public CanvasObject {
 public:
  explicit Circle(Color fill = kTransparent);

  Color fillColor;
  Color strokeColor = kTransparent;
  float strokeWidth = 0;

  void SetMinSize(Size s) { min_ = s; }
  Size MinSize() override { return min_; }
  std::string Kind() const override { return "circle"; }

 private:
  Size min_;
};

// An SVG or PNG resource scaled to fit inside its bounds keeping its aspect ratio, centred.
// A null resource draws nothing.
class Image : public CanvasObject {
 public:
  explicit Image(ResourcePtr resource = nullptr);

  ResourcePtr resource;

  void SetMinSize(Size s) { min_ = s; }
  Size MinSize() override { return min_; }
  std::string Kind() const override { return "image"; }

 private:
  Size min_;
};

// Places a container's children. The container asks for both on every layout pass.
class Layout {
 public:
  virtual ~Layout() = default;
  virtual Size MinSize(const Objects& objects) = 0;
  // Moves and resizes the objects inside a container of `size` (positions relative to the container).
  virtual void Arrange(const Objects& objects, Size size) = 0;
};
using LayoutPtr = std::shared_ptr<Layout>;

// Every child fills the container; minimum size is the largest child minimum. Hidden children count.
class StackLayout : public Layout {
 public:
  Size MinSize(const Objects& objects) override;
  void Arrange(const Objects& objects, Size size) override;
};

class Container : public CanvasObject {
 public:
  // Without a layout the children keep the positions and sizes they are given; the minimum size is 0.
  explicit Container(LayoutPtr layout = nullptr, Objects objects = {});

  const Objects& GetObjects() const { return objects_; }
  void Add(ObjectPtr o);
  void Remove(const ObjectPtr& o);
  void RemoveAll();
  void SetObjects(Objects objects);
  const LayoutPtr& GetLayout() const { return layout_; }
  void SetLayout(LayoutPtr layout);

  void Resize(Size s) override;
  Size MinSize() override;
  // Lays the children out again at the current size and asks for a redraw.
  void Refresh() override;
  Objects Children() override { return objects_; }
  std::string Kind() const override { return "container"; }

 private:
  void arrange();
  LayoutPtr layout_;
  Objects objects_;
};

inline std::shared_ptr<Container> NewContainer(LayoutPtr layout, Objects objects) {
  return std::make_shared<Container>(std::move(layout), std::move(objects));
}
inline std::shared_ptr<Container> NewStack(Objects objects) {
  return std::make_shared<Container>(std::make_shared<StackLayout>(), std::move(objects));
}

}  // namespace ql::gui
