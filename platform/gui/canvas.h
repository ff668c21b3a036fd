// The canvas of a window: the content, the overlay stack above it, keyboard focus per layer, pointer
// routing (taps, hover, cursor, drags, scrolling) and painting. Used on the UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <cairo.h>

#include "platform/gui/clipboard.h"
#include "platform/gui/events.h"
#include "platform/gui/object.h"
#include "platform/gui/theme.h"

namespace ql::gui {

class Canvas;

// Layers above the content. Only the top layer receives pointer events and keys. Each layer keeps its
// own keyboard focus: a new overlay starts unfocused and removing it gives the focus back to the layer
// that is then on top, as it was.
class OverlayStack {
 public:
  explicit OverlayStack(Canvas* canvas) : canvas_(canvas) {}
  // Adds o on top, resized to the canvas size.
  void Add(ObjectPtr o);
  // Removes o wherever it is in the stack; nothing when absent.
  void Remove(const ObjectPtr& o);
  ObjectPtr Top() const;
  const Objects& List() const { return list_; }

 private:
  friend class Canvas;
  Canvas* canvas_;
  Objects list_;
};

class Canvas {
 public:
  Canvas();
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  void SetContent(ObjectPtr content);
  ObjectPtr Content() const { return content_; }
  OverlayStack& Overlays() { return overlays_; }

  // The canvas size in units; the content fills it (less the padding), overlays fill all of it.
  Size GetSize() const { return size_; }
  void Resize(Size s);
  float Scale() const { return scale_; }
  void SetScale(float s);
  // Inner margin around the content (0 when not padded).
  void SetPadding(float p);
  float Padding() const { return padding_; }

  // Keyboard focus inside the layer that holds `o` (the top layer when `o` is in none). Focusing an
  // object that does not accept focus does nothing.
  void Focus(const ObjectPtr& o);
  // Removes the focus of the top layer.
  void Unfocus();
  // The focused object of the top layer.
  ObjectPtr Focused() const;

  // Keys and characters typed while the top layer has no focused object.
  void SetOnTypedKey(std::function<void(const KeyEvent&)> fn) { onTypedKey_ = std::move(fn); }
  void SetOnTypedRune(std::function<void(char32_t)> fn) { onTypedRune_ = std::move(fn); }

  void SetClipboard(std::shared_ptr<Clipboard> c) { clipboard_ = std::move(c); }
  Clipboard& GetClipboard() { return *clipboard_; }

  // Input from the window system (or a test), in canvas units.
  void PointerMoved(Position p);
  void PointerPressed(Position p, MouseButton button, uint32_t modifiers = 0);
  void PointerReleased(Position p, MouseButton button, uint32_t modifiers = 0);
  void PointerLeft();
  void Scrolled(Position p, float dx, float dy);
  void KeyTyped(const KeyEvent& ev);
  void RuneTyped(char32_t r);

  // The pointer shape for the last pointer position.
  Cursor CurrentCursor();
  // The object under the pointer that currently has hover.
  ObjectPtr Hovered() const;
  // Re-evaluates hover at the last pointer position, after the scene changed under a still pointer.
  void RecheckHover();

  // Deepest visible object at p (absolute) for which pred is true, searched in the top layer only.
  // Also reports the object's absolute position.
  ObjectPtr FindAt(Position p, const std::function<bool(CanvasObject&)>& pred, Position* origin = nullptr);
  // Absolute position of an object of the scene (any layer), if it is in it.
  std::optional<Position> AbsolutePosition(const ObjectPtr& o);

  // Paints the whole scene: background, content, overlays. The cairo context is in pixels; the
  // canvas applies its scale.
  void Paint(cairo_t* cr);

  // Asks for a redraw of the canvas (any thread).
  void SetDirty();
  bool Dirty() const;
  bool TakeDirty();  // returns and clears the flag

  const ThemePtr& GetTheme() const;
  ThemeVariant Variant() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  ObjectPtr content_;
  OverlayStack overlays_{this};
  Size size_;
  float scale_ = 1;
  float padding_ = 0;
  std::function<void(const KeyEvent&)> onTypedKey_;
  std::function<void(char32_t)> onTypedRune_;
  std::shared_ptr<Clipboard> clipboard_;
  friend class OverlayStack;
};

}  // namespace ql::gui
