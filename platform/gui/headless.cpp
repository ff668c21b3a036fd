/*
 * Drives a canvas from code and reports what it shows. The input helpers feed pointer, scroll, key
 * and rune calls to the canvas, then run the current application's pending work before they
 * return. Advance moves time only when the application has a fake clock, such as UseFakeClock
 * installs. Render paints into a Frame, which owns its cairo surface; DumpTree turns content and
 * overlays into JSON through the recursive DumpObject, and Flatten lists the nodes of that tree.
 */
#include "platform/gui/headless.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "platform/gui/entry.h"
#include "platform/gui/internal.h"
#include "platform/gui/widget.h"

namespace ql::gui::headless {
namespace {

void pump() {
  if (App* app = CurrentApp()) app->RunPending();
}

nlohmann::json frame(Position p, Size s) { return nlohmann::json::array({p.x, p.y, s.width, s.height}); }

const char* alignName(TextAlign a) {
  switch (a) {
    case TextAlign::Leading: return "leading";
    case TextAlign::Center: return "center";
    case TextAlign::Trailing: return "trailing";
  }
  return "leading";
}

}  // namespace

std::shared_ptr<FakeClock> UseFakeClock(App& app) {
  auto c = std::make_shared<FakeClock>();
  app.SetClock(c);
  return c;
}

void Advance(App& app, std::chrono::milliseconds d) {
  auto clock = std::dynamic_pointer_cast<FakeClock>(app.GetScheduler().GetClock());
  // Pending work runs even without a fake clock; only the stepping below needs one.
  app.RunPending();
  if (!clock) return;
  std::chrono::nanoseconds left = d;
  constexpr std::chrono::nanoseconds kFrame = std::chrono::milliseconds(16);
  while (left.count() > 0) {
    std::chrono::nanoseconds step = std::min(left, kFrame);
    if (auto next = app.GetScheduler().RunDue()) {
      auto until = *next - clock->Now();
      // A timer due before the frame ends shortens the step, so that it runs at its own time: 40
      // ms with a single timer due in 5 ms goes 5, 16, 16, 3. A due time that is not ahead of the
      // clock is ignored, because a step of zero or less would keep the loop from ending.
      if (until.count() > 0 && until < step) step = until;
    }
    clock->Advance(step);
    left -= step;
    app.RunPending();
  }
}

void MouseMove(Canvas& c, Position p) {
  c.PointerMoved(p);
  pump();
}

void Tap(Canvas& c, Position p) {
  c.PointerMoved(p);
  c.PointerPressed(p, MouseButton::Primary);
  c.PointerReleased(p, MouseButton::Primary);
  pump();
}

void TapSecondary(Canvas& c, Position p) {
  c.PointerMoved(p);
  c.PointerPressed(p, MouseButton::Secondary);
  c.PointerReleased(p, MouseButton::Secondary);
  pump();
}

void Drag(Canvas& c, Position from, Position to, int steps) {
  if (steps < 1) steps = 1;
  c.PointerMoved(from);
  c.PointerPressed(from, MouseButton::Primary);
  // Counts from 1 because the press already happened at the start point; the last move has t = 1.
  // From x = 0 to 100 in 4 steps the pointer visits 25, 50, 75 and 100.
  for (int i = 1; i <= steps; i++) {
    float t = static_cast<float>(i) / steps;
    c.PointerMoved({from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t});
  }
  c.PointerReleased(to, MouseButton::Primary);
  pump();
}

void Scroll(Canvas& c, Position p, float dy) {
  c.Scrolled(p, 0, dy);
  pump();
}

void Key(Canvas& c, std::string_view name, uint32_t modifiers) {
  KeyEvent ev;
  ev.name = std::string(name);
  ev.modifiers = modifiers;
  c.KeyTyped(ev);
  pump();
}

void Type(Canvas& c, std::string_view text) {
  for (char32_t r : internal::DecodeUTF8(text)) c.RuneTyped(r);
  pump();
}

Frame::Frame(int width, int height)
    : width_(width), height_(height), surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)) {}

Frame::~Frame() {
  if (surface_) cairo_surface_destroy(surface_);
}

// Clears the source's pointer so that the surface is destroyed once, by the new owner.
Frame::Frame(Frame&& o) noexcept : width_(o.width_), height_(o.height_), surface_(o.surface_) { o.surface_ = nullptr; }

Color Frame::Pixel(int x, int y) const {
  if (!surface_ || x < 0 || y < 0 || x >= width_ || y >= height_) return kTransparent;
  // Cairo requires a flush before its pixel memory is read directly.
  cairo_surface_flush(surface_);
  const unsigned char* data = cairo_image_surface_get_data(surface_);
  int stride = cairo_image_surface_get_stride(surface_);
  uint32_t px;
  // ARGB32 is a native-endian 32-bit word with alpha in the top byte, so reading it whole makes
  // the shifts below independent of byte order. Rows lie stride bytes apart, which may be more
  // than width * 4.
  std::memcpy(&px, data + y * stride + x * 4, 4);
  uint8_t a = px >> 24;
  auto un = [a](uint32_t v) -> uint8_t {
    if (a == 0) return 0;
    // Divides the alpha back out; a / 2 rounds to nearest. Alpha 128 with a stored 64 gives (16320
    // + 64) / 128 = 128. The cap covers a channel stored larger than its alpha.
    return static_cast<uint8_t>(std::min<uint32_t>(255, (v * 255 + a / 2) / a));
  };
  return {un((px >> 16) & 0xff), un((px >> 8) & 0xff), un(px & 0xff), a};
}

Status Frame::WritePNG(const std::string& path) const {
  cairo_status_t st = cairo_surface_write_to_png(surface_, path.c_str());
  if (st != CAIRO_STATUS_SUCCESS) return Fail(Errorf("write {}: {}", path, cairo_status_to_string(st)));
  return {};
}

Frame Render(Canvas& c) {
  Size s = c.GetSize();
  // Size times scale, rounded to whole pixels; an empty canvas still yields a 1 x 1 frame.
  int w = std::max(1, static_cast<int>(std::lround(s.width * c.Scale())));
  int h = std::max(1, static_cast<int>(std::lround(s.height * c.Scale())));
  Frame f(w, h);
  cairo_t* cr = cairo_create(f.Surface());
  c.Paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(f.Surface());
  return f;
}

Status WritePNG(Canvas& c, const std::string& path) { return Render(c).WritePNG(path); }

nlohmann::json DumpObject(CanvasObject& o, Position origin) {
  nlohmann::json n;
  Position abs = origin + o.GetPosition();
  n["kind"] = o.Kind();
  n["frame"] = frame(abs, o.GetSize());
  n["visible"] = o.Visible();
  if (auto* t = dynamic_cast<Text*>(&o)) {
    n["text"] = t->text;
    n["color"] = ColorHex(t->color);
    n["textSize"] = t->textSize;
    n["bold"] = t->style.bold;
    n["monospace"] = t->style.monospace;
    n["align"] = alignName(t->alignment);
  } else if (auto* r = dynamic_cast<Rectangle*>(&o)) {
    n["fill"] = ColorHex(r->fillColor);
    n["stroke"] = ColorHex(r->strokeColor);
    n["strokeWidth"] = r->strokeWidth;
    n["radius"] = r->cornerRadius;
  } else if (auto* c = dynamic_cast<Circle*>(&o)) {
    n["fill"] = ColorHex(c->fillColor);
    n["stroke"] = ColorHex(c->strokeColor);
    n["strokeWidth"] = c->strokeWidth;
  } else if (auto* im = dynamic_cast<Image*>(&o)) {
    n["resource"] = im->resource ? nlohmann::json(im->resource->name) : nlohmann::json(nullptr);
  } else if (auto* e = dynamic_cast<Entry*>(&o)) {
    n["text"] = e->GetText();
    n["focused"] = e->HasFocus();
  }
  Objects children = o.Children();
  // Containers and widgets get the key even when empty; other objects only when they have
  // children.
  if (!children.empty() || dynamic_cast<Container*>(&o) || dynamic_cast<Widget*>(&o)) {
    nlohmann::json arr = nlohmann::json::array();
    // Passing abs down makes every frame absolute: a child at (5, 5) in a parent at (10, 20)
    // starts at (15, 25).
    for (auto& ch : children) arr.push_back(DumpObject(*ch, abs));
    n["children"] = std::move(arr);
  }
  return n;
}

nlohmann::json DumpTree(Canvas& c) {
  nlohmann::json out;
  out["size"] = nlohmann::json::array({c.GetSize().width, c.GetSize().height});
  out["content"] = c.Content() ? DumpObject(*c.Content()) : nlohmann::json(nullptr);
  nlohmann::json ov = nlohmann::json::array();
  for (auto& o : c.Overlays().List()) ov.push_back(DumpObject(*o));
  out["overlays"] = std::move(ov);
  ObjectPtr f = c.Focused();
  out["focused"] = f ? nlohmann::json(f->Kind()) : nlohmann::json(nullptr);
  return out;
}

std::vector<nlohmann::json> Flatten(const nlohmann::json& tree) {
  std::vector<nlohmann::json> out;
  // Parents precede their children, and content precedes overlays. The root of a DumpTree result
  // has no kind, so it is walked but not listed.
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& n) {
    if (!n.is_object()) return;
    if (n.contains("kind")) {
      nlohmann::json copy = n;
      copy.erase("children");
      out.push_back(std::move(copy));
    }
    if (n.contains("children")) {
      for (auto& ch : n["children"]) walk(ch);
    }
    if (n.contains("content")) walk(n["content"]);
    if (n.contains("overlays")) {
      for (auto& o : n["overlays"]) walk(o);
    }
  };
  walk(tree);
  return out;
}

}  // namespace ql::gui::headless
