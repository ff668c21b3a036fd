/*
 * Routes pointer and key input into the object tree of one window and paints that tree. Input goes
 * to the topmost overlay, or to the content when there is none: pointer events look there for the
 * deepest object with the wanted interface, and keys go to that layer's focused object. Each layer
 * remembers its own focus, but only the top layer's object is told of gaining or losing it. Hover,
 * focus and drag targets are weak references, so objects may vanish between events, while a press
 * holds its target until the release.
 */
#include "platform/gui/canvas.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>

#include "platform/gui/app.h"
#include "platform/gui/internal.h"

namespace ql::gui {
namespace {

// The deepest match under p; path, when given, receives the match's ancestors (nearest first).
ObjectPtr findRec(const ObjectPtr& o, Position parentOrigin, Position p,
                  const std::function<bool(CanvasObject&)>& pred, Position* origin, Objects* path = nullptr) {
  // A hidden object hides its whole subtree from the search.
  if (!o || !o->Visible()) return nullptr;
  Position abs = parentOrigin + o->GetPosition();
  Size s = o->GetSize();
  // The right and bottom edges are outside: at x 10 with width 20 an object matches from 10 up to
  // but not including 30, so neighbours never both match.
  bool inside = p.x >= abs.x && p.y >= abs.y && p.x < abs.x + s.width && p.y < abs.y + s.height;
  // Without clipping, children that stick out of their parent can still be hit.
  if (o->ClipsChildren() && !inside) return nullptr;
  Objects children = o->Children();
  // Last child first, so of overlapping siblings the later one wins, and any matching child wins
  // over its parent.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    if (auto hit = findRec(*it, abs, p, pred, origin, path)) {
      if (path) path->push_back(o);
      return hit;
    }
  }
  if (inside && pred(*o)) {
    if (origin) *origin = abs;
    return o;
  }
  return nullptr;
}

// Adds up positions on the way down to the target. Unlike findRec it ignores visibility, so a
// hidden object still counts as part of the scene. The target is compared by address only.
bool positionRec(const ObjectPtr& o, const CanvasObject* target, Position parentOrigin, Position* out) {
  if (!o) return false;
  Position abs = parentOrigin + o->GetPosition();
  if (o.get() == target) {
    *out = abs;
    return true;
  }
  for (auto& ch : o->Children()) {
    if (positionRec(ch, target, abs, out)) return true;
  }
  return false;
}

bool contains(const ObjectPtr& root, const CanvasObject* target) {
  Position ignored;
  return positionRec(root, target, {}, &ignored);
}

// Serves as the search predicate, so a hit's later dynamic_cast to the same interface cannot be
// null and goes unchecked.
template <typename I>
bool is(CanvasObject& o) {
  return dynamic_cast<I*>(&o) != nullptr;
}

}  // namespace

struct Canvas::Impl {
  std::weak_ptr<CanvasObject> contentFocus;
  // Keyed by the overlay's address; Remove erases the entry so that a later overlay at that
  // address starts without focus.
  std::map<const CanvasObject*, std::weak_ptr<CanvasObject>> overlayFocus;

  std::weak_ptr<CanvasObject> hovered;
  Position hoveredOrigin;
  Position lastPos;
  bool pointerInside = false;

  // What a press landed on, held until the release. A job may rebuild the rows under a held button
  // (a refresh replacing the device list); the release then still counts on the button pressed,
  // so its ancestors are held too: its tap handler may reach its row.
  struct Press {
    ObjectPtr target;
    Objects ancestors;
    ObjectPtr layer;  // the top layer at the press
    Position origin;  // the target's absolute place at the press
    Size size;
  };
  // One slot per button, indexed by the MouseButton value, which must therefore stay below 3.
  Press press[3];
  std::weak_ptr<CanvasObject> mouseTarget;
  Position mouseOrigin;
  std::weak_ptr<CanvasObject> dragTarget;
  // Taken at the press and not updated, so drag positions stay relative to where the target was
  // then.
  Position dragOrigin;
  bool buttonDown = false;
  // Set by the first real movement over a drag target's press; it turns the release into a drag
  // end instead of a tap.
  bool dragging = false;

  std::atomic<bool> dirty{true};
};

Canvas::Canvas() : impl_(std::make_unique<Impl>()), clipboard_(std::make_shared<MemoryClipboard>()) {}
Canvas::~Canvas() = default;

void Canvas::SetContent(ObjectPtr content) {
  ObjectPtr old = impl_->contentFocus.lock();
  impl_->contentFocus.reset();
  // With an overlay up, the content's focused object was already told when the overlay was added.
  if (old && overlays_.List().empty()) {
    if (auto* f = dynamic_cast<Focusable*>(old.get())) f->FocusLost();
  }
  content_ = std::move(content);
  // Same size as before, but this is what places the new content.
  Resize(size_);
  RecheckHover();
}

void Canvas::Resize(Size s) {
  size_ = s;
  if (content_) {
    content_->Move({padding_, padding_});
    // A canvas 200 wide with padding 4 gives content 192 wide; one only 6 wide gives 0, not a
    // negative size.
    content_->Resize({std::max(0.0f, s.width - 2 * padding_), std::max(0.0f, s.height - 2 * padding_)});
  }
  // Overlays ignore the padding and cover the whole canvas.
  for (auto& o : overlays_.list_) {
    o->Move({0, 0});
    o->Resize(s);
  }
  SetDirty();
}

void Canvas::SetScale(float s) {
  scale_ = s > 0 ? s : 1;
  SetDirty();
}

void Canvas::SetPadding(float p) {
  padding_ = std::max(0.0f, p);
  Resize(size_);
}

// ---- overlays and focus

void OverlayStack::Add(ObjectPtr o) {
  if (!o) return;
  Canvas::Impl& im = *canvas_->impl_;
  // The layer below keeps its focus but stops receiving keys until it is on top again.
  if (auto f = canvas_->Focused()) {
    if (auto* fo = dynamic_cast<Focusable*>(f.get())) fo->FocusLost();
  }
  // Focused looks at the top layer, so the old focus had to be told before this push.
  list_.push_back(o);
  im.overlayFocus[o.get()].reset();
  o->Move({0, 0});
  o->Resize(canvas_->GetSize());
  canvas_->SetDirty();
  canvas_->RecheckHover();
}

void OverlayStack::Remove(const ObjectPtr& o) {
  auto it = std::find(list_.begin(), list_.end(), o);
  if (it == list_.end()) return;
  Canvas::Impl& im = *canvas_->impl_;
  bool wasTop = (it + 1 == list_.end());
  // Only the top layer has live focus: its object loses it before the erase, and the layer
  // uncovered gets its remembered focus back after. Removing a lower overlay notifies nobody.
  if (wasTop) {
    if (auto f = canvas_->Focused()) {
      if (auto* fo = dynamic_cast<Focusable*>(f.get())) fo->FocusLost();
    }
  }
  im.overlayFocus.erase(o.get());
  list_.erase(it);
  if (wasTop) {
    if (auto f = canvas_->Focused()) {
      if (auto* fo = dynamic_cast<Focusable*>(f.get())) fo->FocusGained();
    }
  }
  canvas_->SetDirty();
  canvas_->RecheckHover();
}

ObjectPtr OverlayStack::Top() const { return list_.empty() ? nullptr : list_.back(); }

void Canvas::Focus(const ObjectPtr& o) {
  if (!o) return;
  auto* f = dynamic_cast<Focusable*>(o.get());
  if (!f || !f->AcceptsFocus()) return;
  const Objects& ov = overlays_.List();
  std::weak_ptr<CanvasObject>* slot = nullptr;
  bool top = false;
  // Finds the layer that holds o, from the top overlay down, because each layer has its own focus
  // slot.
  for (size_t i = ov.size(); i-- > 0;) {
    if (contains(ov[i], o.get())) {
      slot = &impl_->overlayFocus[ov[i].get()];
      top = (i + 1 == ov.size());
      break;
    }
  }
  if (!slot) {
    // An object found in no layer is taken to belong to the top overlay. KeyTyped drops such a
    // focus if the object is still not there when a key comes.
    if (!ov.empty() && !contains(content_, o.get())) {
      slot = &impl_->overlayFocus[ov.back().get()];
      top = true;
    } else {
      slot = &impl_->contentFocus;
      top = ov.empty();
    }
  }
  auto old = slot->lock();
  if (old == o) return;
  *slot = o;
  // In a covered layer the focus is only remembered; the object hears of it when the overlays
  // above are removed.
  if (top) {
    if (auto* of = old ? dynamic_cast<Focusable*>(old.get()) : nullptr) of->FocusLost();
    f->FocusGained();
  }
  SetDirty();
}

void Canvas::Unfocus() {
  std::weak_ptr<CanvasObject>& slot =
      overlays_.List().empty() ? impl_->contentFocus : impl_->overlayFocus[overlays_.Top().get()];
  auto old = slot.lock();
  // Cleared before FocusLost, so a handler that asks for the focus finds none.
  slot.reset();
  if (auto* of = old ? dynamic_cast<Focusable*>(old.get()) : nullptr) of->FocusLost();
  SetDirty();
}

ObjectPtr Canvas::Focused() const {
  if (overlays_.List().empty()) return impl_->contentFocus.lock();
  auto it = impl_->overlayFocus.find(overlays_.Top().get());
  return it == impl_->overlayFocus.end() ? nullptr : it->second.lock();
}

// ---- pointer

ObjectPtr Canvas::FindAt(Position p, const std::function<bool(CanvasObject&)>& pred, Position* origin) {
  // Only the top layer is searched: an overlay blocks everything below it, even where nothing in
  // it matches.
  ObjectPtr root = overlays_.Top();
  if (!root) root = content_;
  return findRec(root, {}, p, pred, origin);
}

std::optional<Position> Canvas::AbsolutePosition(const ObjectPtr& o) {
  Position out;
  // An empty result means that o is in no layer, which PointerReleased uses to tell a removed
  // object from a moved one.
  if (positionRec(content_, o.get(), {}, &out)) return out;
  for (auto& ov : overlays_.List()) {
    if (positionRec(ov, o.get(), {}, &out)) return out;
  }
  return std::nullopt;
}

ObjectPtr Canvas::Hovered() const { return impl_->hovered.lock(); }

void Canvas::RecheckHover() {
  Impl& im = *impl_;
  Position origin;
  // With the pointer outside nothing is hovered, so the previous object gets its MouseOut.
  ObjectPtr h = im.pointerInside ? FindAt(im.lastPos, is<Hoverable>, &origin) : nullptr;
  ObjectPtr old = im.hovered.lock();
  if (h == old) {
    // The same object may have moved under a resting pointer, so its origin is refreshed.
    im.hoveredOrigin = origin;
    return;
  }
  // Stored before the handlers run: one that leads back here, for example by adding an overlay,
  // compares against the new state.
  im.hovered = h;
  im.hoveredOrigin = origin;
  if (old) dynamic_cast<Hoverable*>(old.get())->MouseOut();
  if (h) {
    PointEvent ev{im.lastPos - origin, im.lastPos, this};
    dynamic_cast<Hoverable*>(h.get())->MouseIn(ev);
  }
}

void Canvas::PointerMoved(Position p) {
  Impl& im = *impl_;
  Position delta = p - im.lastPos;
  im.lastPos = p;
  im.pointerInside = true;
  if (im.buttonDown) {
    // A move of zero length does not start a drag. From (10, 10) to (13, 10) sends dx = 3 and dy =
    // 0.
    if (auto d = im.dragTarget.lock(); d && (delta.x != 0 || delta.y != 0)) {
      im.dragging = true;
      DragEvent ev;
      ev.position = p - im.dragOrigin;
      ev.absolute = p;
      ev.canvas = this;
      ev.dx = delta.x;
      ev.dy = delta.y;
      dynamic_cast<Draggable*>(d.get())->Dragged(ev);
    }
  }
  ObjectPtr before = im.hovered.lock();
  RecheckHover();
  ObjectPtr after = im.hovered.lock();
  // An object entered by this move has just had MouseIn and gets no MouseMoved as well.
  if (after && after == before) {
    PointEvent ev{p - im.hoveredOrigin, p, this};
    dynamic_cast<Hoverable*>(after.get())->MouseMoved(ev);
  }
}

void Canvas::PointerLeft() {
  impl_->pointerInside = false;
  RecheckHover();
}

void Canvas::PointerPressed(Position p, MouseButton button, uint32_t modifiers) {
  Impl& im = *impl_;
  // A press at a new place is played as a move first, so the hover is right before the button goes
  // down.
  if (!(p == im.lastPos) || !im.pointerInside) PointerMoved(p);
  int b = static_cast<int>(button);
  if (button == MouseButton::Primary) {
    ObjectPtr f = FindAt(p, [](CanvasObject& o) {
      auto* fo = dynamic_cast<Focusable*>(&o);
      return fo && fo->AcceptsFocus();
    });
    if (f) {
      Focus(f);
    } else {
      // Pressing where nothing accepts focus takes the focus away.
      Unfocus();
    }
  }
  MouseEvent mev;
  mev.absolute = p;
  mev.canvas = this;
  mev.button = button;
  mev.modifiers = modifiers;
  Position origin;
  if (ObjectPtr m = FindAt(p, is<Mouseable>, &origin)) {
    im.mouseTarget = m;
    im.mouseOrigin = origin;
    mev.position = p - origin;
    dynamic_cast<Mouseable*>(m.get())->MouseDown(mev);
  } else {
    im.mouseTarget.reset();
  }
  auto pressOn = [&](const std::function<bool(CanvasObject&)>& pred) {
    Impl::Press pr;
    pr.layer = overlays_.Top() ? overlays_.Top() : content_;
    // Looked up after the focus and MouseDown handlers, in the scene they leave behind. FindAt
    // would not give the ancestors. A miss still replaces the slot, so no older press survives.
    pr.target = findRec(pr.layer, {}, p, pred, &pr.origin, &pr.ancestors);
    if (pr.target) pr.size = pr.target->GetSize();
    im.press[b] = std::move(pr);
  };
  if (button == MouseButton::Primary) {
    pressOn(is<Tappable>);
    im.dragTarget = FindAt(p, is<Draggable>, &im.dragOrigin);
    im.buttonDown = true;
    im.dragging = false;
  } else if (button == MouseButton::Secondary) {
    pressOn(is<SecondaryTappable>);
  }
  SetDirty();
}

void Canvas::PointerReleased(Position p, MouseButton button, uint32_t modifiers) {
  Impl& im = *impl_;
  // The button still counts as down here, so a release away from the last position is a final drag
  // step for a drag target.
  if (!(p == im.lastPos)) PointerMoved(p);
  int b = static_cast<int>(button);
  MouseEvent mev;
  mev.absolute = p;
  mev.canvas = this;
  mev.button = button;
  mev.modifiers = modifiers;
  if (auto m = im.mouseTarget.lock()) {
    mev.position = p - im.mouseOrigin;
    // MouseUp goes to the object that got MouseDown, wherever the pointer is now.
    im.mouseTarget.reset();
    dynamic_cast<Mouseable*>(m.get())->MouseUp(mev);
  }
  bool dragged = false;
  if (button == MouseButton::Primary) {
    // Saved before the state is cleared, since the tap decision below needs it.
    dragged = im.dragging;
    if (auto d = im.dragTarget.lock(); d && im.dragging) dynamic_cast<Draggable*>(d.get())->DragEnd();
    im.dragTarget.reset();
    im.buttonDown = false;
    im.dragging = false;
  }
  // The local copy keeps the target and its ancestors alive through the tap handler, while the
  // emptied slot holds nothing afterwards.
  Impl::Press pressed = std::move(im.press[b]);
  im.press[b] = {};
  if (pressed.target && !dragged) {
    Position origin;
    ObjectPtr now = FindAt(
        p, button == MouseButton::Secondary ? is<SecondaryTappable> : is<Tappable>, &origin);
    if (now != pressed.target) {
      // Gone from the scene since the press (not merely moved or covered): the release counts where
      // the operator saw it.
      ObjectPtr layer = overlays_.Top() ? overlays_.Top() : content_;
      const Position o = pressed.origin;
      const Size sz = pressed.size;
      const bool inPlace = p.x >= o.x && p.y >= o.y && p.x < o.x + sz.width && p.y < o.y + sz.height;
      // For a button pressed at (20, 50), 80 by 24 in size, and then replaced by a refresh, a
      // release at (60, 60) still taps it, but one at (60, 80) does not. A button still in the
      // scene but elsewhere gets no tap.
      if (inPlace && layer == pressed.layer && !AbsolutePosition(pressed.target)) {
        now = pressed.target;
        origin = o;
      }
    }
    if (now == pressed.target) {
      PointEvent ev{p - origin, p, this};
      if (button == MouseButton::Primary) {
        dynamic_cast<Tappable*>(now.get())->Tapped(ev);
      } else if (button == MouseButton::Secondary) {
        dynamic_cast<SecondaryTappable*>(now.get())->TappedSecondary(ev);
      }
    }
  }
  // The handlers may have changed what lies under the pointer.
  RecheckHover();
  SetDirty();
}

void Canvas::Scrolled(Position p, float dx, float dy) {
  Impl& im = *impl_;
  // Stored without PointerMoved, so scrolling sends no drag step, and the next move is measured
  // from here.
  im.lastPos = p;
  im.pointerInside = true;
  Position origin;
  if (ObjectPtr s = FindAt(p, is<Scrollable>, &origin)) {
    ScrollEvent ev;
    ev.position = p - origin;
    ev.absolute = p;
    ev.canvas = this;
    ev.dx = dx;
    ev.dy = dy;
    dynamic_cast<gui::Scrollable*>(s.get())->Scrolled(ev);
  }
  // Scrolling can bring another object under a resting pointer.
  RecheckHover();
}

Cursor Canvas::CurrentCursor() {
  if (!impl_->pointerInside) return Cursor::Default;
  ObjectPtr c = FindAt(impl_->lastPos, is<Cursorable>);
  return c ? dynamic_cast<Cursorable*>(c.get())->GetCursor() : Cursor::Default;
}

// ---- keys

void Canvas::KeyTyped(const KeyEvent& ev) {
  KeyEvent e = ev;
  e.canvas = this;
  ObjectPtr f = Focused();
  if (f) {
    ObjectPtr root = overlays_.Top() ? overlays_.Top() : content_;
    // The weak reference still locks while someone else holds the object, so being alive does not
    // prove it is in the scene. The key then goes to the canvas handler.
    if (!contains(root, f.get())) {
      // The focused object left the scene: its layer has no focus any more.
      if (overlays_.List().empty()) {
        impl_->contentFocus.reset();
      } else {
        impl_->overlayFocus[overlays_.Top().get()].reset();
      }
      f = nullptr;
    }
  }
  if (f) {
    dynamic_cast<Focusable*>(f.get())->TypedKey(e);
  } else if (onTypedKey_) {
    onTypedKey_(e);
  }
  SetDirty();
}

void Canvas::RuneTyped(char32_t r) {
  ObjectPtr f = Focused();
  if (f) {
    dynamic_cast<Focusable*>(f.get())->TypedRune(r);
  } else if (onTypedRune_) {
    onTypedRune_(r);
  }
  SetDirty();
}

// ---- painting

void Canvas::Paint(cairo_t* cr) {
  cairo_save(cr);
  cairo_scale(cr, scale_, scale_);
  // Curves flattened to a quarter pixel: no visible difference, far fewer segments to fill.
  cairo_set_tolerance(cr, 0.25);
  internal::SetSource(cr, GetTheme()->GetColor(kColorBackground, Variant()));
  // SOURCE replaces the pixels, alpha included, so the last frame cannot show through a
  // translucent background. Objects are then blended with OVER.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  // In units, not pixels, because cairo_scale above does the conversion: at scale 2, 100 units
  // cover 200 pixels.
  internal::Rect clip{0, 0, size_.width, size_.height};
  internal::PaintEnv env{scale_};
  std::lock_guard lock(internal::PangoMutex());
  if (content_) internal::PaintObject(cr, *content_, {}, clip, env);
  // Painted from the bottom of the stack up, so the overlay that receives input is also the one on
  // top.
  for (auto& o : overlays_.List()) internal::PaintObject(cr, *o, {}, clip, env);
  cairo_restore(cr);
}

void Canvas::SetDirty() {
  // Set before the request, so a loop woken by it finds the flag.
  impl_->dirty = true;
  if (App* app = CurrentApp()) app->RequestRedraw();
}

bool Canvas::Dirty() const { return impl_->dirty; }
// Reads and clears in one step, so a SetDirty from another thread is not lost in between.
bool Canvas::TakeDirty() { return impl_->dirty.exchange(false); }

const ThemePtr& Canvas::GetTheme() const {
  if (App* app = CurrentApp()) return app->GetTheme();
  // Static because the method returns a reference, which must outlive the call.
  static const ThemePtr def = DefaultTheme();
  return def;
}

ThemeVariant Canvas::Variant() const {
  App* app = CurrentApp();
  return app ? app->Variant() : ThemeVariant::Light;
}

}  // namespace ql::gui
