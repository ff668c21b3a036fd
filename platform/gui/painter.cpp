// Painting of the canvas objects with Cairo, text with Pango, SVG with librsvg, PNG with Cairo.
#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "platform/gui/internal.h"
#include "platform/gui/widget.h"

namespace ql::gui::internal {
namespace {

constexpr double kPi = 3.14159265358979323846;

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::clamp(r, 0.0, std::min(w, h) / 2);
  if (r <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

void paintRect(cairo_t* cr, const Rectangle& r, const Rect& b) {
  if (b.w <= 0 || b.h <= 0) return;
  if (!r.fillColor.Transparent()) {
    roundedRect(cr, b.x, b.y, b.w, b.h, r.cornerRadius);
    SetSource(cr, r.fillColor);
    cairo_fill(cr);
  }
  double sw = std::min<double>(r.strokeWidth, std::min(b.w, b.h) / 2);
  if (sw > 0 && !r.strokeColor.Transparent()) {
    // The stroke lies inside the bounds: its centre line is inset by half its width.
    double i = sw / 2;
    roundedRect(cr, b.x + i, b.y + i, b.w - sw, b.h - sw, std::max(0.0, r.cornerRadius - i));
    cairo_set_line_width(cr, sw);
    SetSource(cr, r.strokeColor);
    cairo_stroke(cr);
  }
}

void paintCircle(cairo_t* cr, const Circle& c, const Rect& b) {
  double d = std::min(b.w, b.h);
  if (d <= 0) return;
  double cx = b.x + b.w / 2.0, cy = b.y + b.h / 2.0, rad = d / 2;
  if (!c.fillColor.Transparent()) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, cy, rad, 0, 2 * kPi);
    SetSource(cr, c.fillColor);
    cairo_fill(cr);
  }
  double sw = std::min<double>(c.strokeWidth, rad);
  if (sw > 0 && !c.strokeColor.Transparent()) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, cy, rad - sw / 2, 0, 2 * kPi);
    cairo_set_line_width(cr, sw);
    SetSource(cr, c.strokeColor);
    cairo_stroke(cr);
  }
}

void paintText(cairo_t* cr, const Text& t, const Rect& b, const Rect& clip) {
  if (t.text.empty() || t.color.Transparent()) return;
  std::lock_guard lock(PangoMutex());
  PangoLayout* l = LayoutFor(t.text, t.textSize, t.style);
  PangoRectangle logical;
  pango_layout_get_extents(l, nullptr, &logical);
  double tw = static_cast<double>(logical.width) / PANGO_SCALE;
  double th = static_cast<double>(logical.height) / PANGO_SCALE;
  double x = b.x;
  if (t.alignment == TextAlign::Center) x += (b.w - tw) / 2;
  if (t.alignment == TextAlign::Trailing) x += b.w - tw;
  double y = b.y + (b.h - th) / 2;
  Rect drawn{static_cast<float>(x), static_cast<float>(y), static_cast<float>(tw), static_cast<float>(th)};
  if (!drawn.Intersects(clip)) return;
  SetSource(cr, t.color);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, l);
}

void paintImage(cairo_t* cr, const Image& im, const Rect& b) {
  if (!im.resource || b.w <= 0 || b.h <= 0) return;
  double dx = b.x, dy = b.y;
  cairo_user_to_device(cr, &dx, &dy);
  double dw = b.w, dh = b.h;
  cairo_user_to_device_distance(cr, &dw, &dh);
  int pw = static_cast<int>(std::lround(dw)), ph = static_cast<int>(std::lround(dh));
  if (pw <= 0 || ph <= 0) return;
  cairo_surface_t* s = RasterFor(*im.resource, pw, ph);
  if (!s) return;
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_set_source_surface(cr, s, std::round(dx), std::round(dy));
  cairo_paint(cr);
  cairo_restore(cr);
}

struct Decoded {
  RsvgHandle* svg = nullptr;
  cairo_surface_t* png = nullptr;
  bool failed = false;
};

struct Cache {
  std::map<std::string, Decoded, std::less<>> decoded;
  std::map<std::tuple<std::string, int, int>, cairo_surface_t*> rasters;

  void trim() {
    if (rasters.size() > 512) {
      for (auto& [k, s] : rasters) cairo_surface_destroy(s);
      rasters.clear();
    }
    if (decoded.size() > 512) {
      for (auto& [k, d] : decoded) {
        if (d.svg) g_object_unref(d.svg);
        if (d.png) cairo_surface_destroy(d.png);
      }
      decoded.clear();
    }
  }
};

Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

std::mutex& cacheMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

struct PngReader {
  const std::string* data;
  size_t pos = 0;
};

cairo_status_t readPng(void* closure, unsigned char* out, unsigned int len) {
  auto* r = static_cast<PngReader*>(closure);
  if (r->pos + len > r->data->size()) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->data->data() + r->pos, len);
  r->pos += len;
  return CAIRO_STATUS_SUCCESS;
}

Decoded& decode(const Resource& res) {
  Cache& c = cache();
  auto it = c.decoded.find(res.name);
  if (it != c.decoded.end()) return it->second;
  c.trim();
  Decoded d;
  if (IsSVG(res)) {
    GError* err = nullptr;
    d.svg = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(res.content.data()), res.content.size(), &err);
    if (err) g_error_free(err);
    d.failed = d.svg == nullptr;
  } else {
    PngReader r{&res.content};
    cairo_surface_t* s = cairo_image_surface_create_from_png_stream(readPng, &r);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(s);
      d.failed = true;
    } else {
      d.png = s;
    }
  }
  return c.decoded.emplace(res.name, d).first->second;
}

cairo_surface_t* rasterize(Decoded& d, int w, int h) {
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(out);
  if (d.svg) {
    RsvgRectangle vp{0, 0, static_cast<double>(w), static_cast<double>(h)};
    GError* err = nullptr;
    rsvg_handle_render_document(d.svg, cr, &vp, &err);
    if (err) g_error_free(err);
  } else if (d.png) {
    double iw = cairo_image_surface_get_width(d.png), ih = cairo_image_surface_get_height(d.png);
    if (iw > 0 && ih > 0) {
      double s = std::min(w / iw, h / ih);
      cairo_translate(cr, (w - iw * s) / 2, (h - ih * s) / 2);
      cairo_scale(cr, s, s);
      // Cut to the fitted picture, with its edge pixels repeated, so scaling never bleeds outside it.
      cairo_rectangle(cr, 0, 0, iw, ih);
      cairo_clip(cr);
      cairo_set_source_surface(cr, d.png, 0, 0);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
      cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
      cairo_paint(cr);
    }
  }
  cairo_destroy(cr);
  cairo_surface_flush(out);
  return out;
}

}  // namespace

Rect Rect::Intersect(const Rect& o) const {
  float x0 = std::max(x, o.x), y0 = std::max(y, o.y);
  float x1 = std::min(x + w, o.x + o.w), y1 = std::min(y + h, o.y + o.h);
  return {x0, y0, std::max(0.0f, x1 - x0), std::max(0.0f, y1 - y0)};
}

void SetSource(cairo_t* cr, Color c) { cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0); }

cairo_surface_t* RasterFor(const Resource& res, int w, int h) {
  std::lock_guard lock(cacheMutex());
  Cache& c = cache();
  auto key = std::make_tuple(res.name, w, h);
  auto it = c.rasters.find(key);
  if (it != c.rasters.end()) return it->second;
  c.trim();
  Decoded& d = decode(res);
  if (d.failed) return nullptr;
  cairo_surface_t* s = rasterize(d, w, h);
  c.rasters.emplace(key, s);
  return s;
}

std::vector<uint8_t> RGBAFor(const Resource& res, int w, int h) {
  cairo_surface_t* s = RasterFor(res, w, h);
  if (!s) return {};
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
  const unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint32_t px;
      std::memcpy(&px, data + y * stride + x * 4, 4);
      uint8_t a = px >> 24, r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
      if (a > 0 && a < 255) {
        r = static_cast<uint8_t>(std::min(255, r * 255 / a));
        g = static_cast<uint8_t>(std::min(255, g * 255 / a));
        b = static_cast<uint8_t>(std::min(255, b * 255 / a));
      }
      uint8_t* o = &out[(static_cast<size_t>(y) * w + x) * 4];
      o[0] = r, o[1] = g, o[2] = b, o[3] = a;
    }
  }
  return out;
}

void PaintObject(cairo_t* cr, CanvasObject& o, Position origin, const Rect& clip, const PaintEnv& env) {
  if (!o.Visible()) return;
  Position abs = origin + o.GetPosition();
  Size sz = o.GetSize();
  Rect b{abs.x, abs.y, sz.width, sz.height};
  if (auto* r = dynamic_cast<Rectangle*>(&o)) {
    if (b.Intersects(clip)) paintRect(cr, *r, b);
  } else if (auto* t = dynamic_cast<Text*>(&o)) {
    paintText(cr, *t, b, clip);
  } else if (auto* c = dynamic_cast<Circle*>(&o)) {
    if (b.Intersects(clip)) paintCircle(cr, *c, b);
  } else if (auto* im = dynamic_cast<Image*>(&o)) {
    if (b.Intersects(clip)) paintImage(cr, *im, b);
  }
  Objects children = o.Children();
  if (children.empty()) return;
  if (o.ClipsChildren()) {
    Rect inner = clip.Intersect(b);
    if (inner.w <= 0 || inner.h <= 0) return;
    cairo_save(cr);
    cairo_rectangle(cr, inner.x, inner.y, inner.w, inner.h);
    cairo_clip(cr);
    for (auto& ch : children) PaintObject(cr, *ch, abs, inner, env);
    cairo_restore(cr);
  } else {
    for (auto& ch : children) PaintObject(cr, *ch, abs, clip, env);
  }
}

}  // namespace ql::gui::internal
