// Pointer and key events and the interfaces through which objects receive them. An object takes part
// in input by also deriving from one of the interfaces below; the canvas finds the deepest visible
// object under the pointer that implements the interface (later siblings lie on top).
#pragma once

#include <cstdint>
#include <string>

#include "platform/gui/geometry.h"

namespace ql::gui {

class Canvas;

enum class MouseButton { Primary, Secondary, Tertiary };

enum Modifier : uint32_t {
  kModShift = 1,
  kModControl = 2,
  kModAlt = 4,
  kModSuper = 8,
};

struct PointEvent {
  Position position;  // relative to the receiving object
  Position absolute;  // relative to the canvas
  Canvas* canvas = nullptr;
};

struct MouseEvent : PointEvent {
  MouseButton button = MouseButton::Primary;
  uint32_t modifiers = 0;
};

struct DragEvent : PointEvent {
  float dx = 0, dy = 0;  // movement since the last drag event
};

struct ScrollEvent : PointEvent {
  float dx = 0, dy = 0;  // units; positive dy scrolls towards the top (wheel up)
};

// Key names: "Escape", "Return", "KP_Enter", "BackSpace", "Delete", "Tab", "Space", "Left", "Right",
// "Up", "Down", "Home", "End", "Prior", "Next", "Insert", "F1".."F12", letters "A".."Z", digits "0".."9".
struct KeyEvent {
  std::string name;
  uint32_t modifiers = 0;
  Canvas* canvas = nullptr;
};

inline constexpr const char* kKeyEscape = "Escape";
inline constexpr const char* kKeyReturn = "Return";
inline constexpr const char* kKeyEnter = "KP_Enter";

enum class Cursor { Default, Pointer, Text };

// A primary tap: press and release of the primary button on the same object. When the scene drops
// that object while the button is down (its row rebuilt), a release inside the place it had counts.
class Tappable {
 public:
  virtual ~Tappable() = default;
  virtual void Tapped(const PointEvent& ev) = 0;
};

class SecondaryTappable {
 public:
  virtual ~SecondaryTappable() = default;
  virtual void TappedSecondary(const PointEvent& ev) = 0;
};

// The deepest hoverable object under the pointer gets MouseIn, then MouseMoved, then MouseOut when
// the pointer leaves it (or it disappears under an overlay, or is removed from the scene).
class Hoverable {
 public:
  virtual ~Hoverable() = default;
  virtual void MouseIn(const PointEvent& ev) = 0;
  virtual void MouseMoved(const PointEvent& ev) = 0;
  virtual void MouseOut() = 0;
};

// The pointer shape over the deepest cursorable object under the pointer; elsewhere the default arrow.
class Cursorable {
 public:
  virtual ~Cursorable() = default;
  virtual Cursor GetCursor() = 0;
};

// Receives raw presses and releases (before taps are decided).
class Mouseable {
 public:
  virtual ~Mouseable() = default;
  virtual void MouseDown(const MouseEvent& ev) = 0;
  virtual void MouseUp(const MouseEvent& ev) = 0;
};

// Pointer moves with the primary button held after a press on this object.
class Draggable {
 public:
  virtual ~Draggable() = default;
  virtual void Dragged(const DragEvent& ev) = 0;
  virtual void DragEnd() = 0;
};

class Scrollable {
 public:
  virtual ~Scrollable() = default;
  virtual void Scrolled(const ScrollEvent& ev) = 0;
};

// Keyboard focus. Keys and typed characters go to the focused object of the top layer; when that layer
// has no focused object they go to the canvas's own handlers.
class Focusable {
 public:
  virtual ~Focusable() = default;
  virtual void FocusGained() = 0;
  virtual void FocusLost() = 0;
  virtual void TypedRune(char32_t r) = 0;
  virtual void TypedKey(const KeyEvent& ev) = 0;
  // False while the object cannot take focus (for example a disabled entry).
  virtual bool AcceptsFocus() { return true; }
};

}  // namespace ql::gui
