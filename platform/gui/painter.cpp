// Painting of the canvas objects with Cairo, text with Pango, icons with our SVG renderer, PNG with Cairo.
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "platform/base/log.h"
#include "platform/gui/internal.h"
#include "platform/gui/svg.h"
#include "platform/gui/widget.h"

namespace ql::gui::internal {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Adds the outline to the path and leaves filling or stroking to the caller. The radius is cut to
// half the shorter side, where opposite corners meet: a 40 by 20 box asked for 15 gets 10.
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::clamp(r, 0.0, std::min(w, h) / 2);
  if (r <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  // Without a new sub-path, cairo_arc would first draw a line from the current point to the start
  // of the arc.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

// Shapes and lines of text are drawn once into alpha masks, at device resolution, and then only
// composited in their colour: filling curves and laying out glyphs is what costs time, and a frame
// repaints the same few shapes and texts over and over. Positions are kept to a quarter pixel for
// shapes; text origins go to whole pixels, as the glyph rasteriser puts them anyway.
constexpr float kQuantum = 4;  // steps per device pixel
constexpr int64_t kMaxShapeMask = 256 * 256;  // pixels

// Everything that decides a mask's pixels, with colour left out: one mask serves all colours. A
// new parameter that changes the drawing must join both the fields and the comparison, or
// different shapes would share a mask.
struct ShapeKey {
  int kind;  // 0 rounded-rect fill, 1 rounded-rect stroke, 2 circle fill, 3 circle stroke
  int fx, fy, w, h, r, sw;  // in quarter pixels
  bool operator<(const ShapeKey& o) const {
    return std::tie(kind, fx, fy, w, h, r, sw) < std::tie(o.kind, o.fx, o.fy, o.w, o.h, o.r, o.sw);
  }
};

struct TextKey {
  std::string text;
  float size;
  int style;
  float scale;
  bool operator<(const TextKey& o) const {
    return std::tie(size, style, scale, text) < std::tie(o.size, o.style, o.scale, o.text);
  }
};

// The cache owns the surface. pad is the margin in device pixels between the mask's corner and the
// text's logical box, needed again when the mask is placed.
struct TextMask {
  cairo_surface_t* mask = nullptr;
  int pad = 0;
};

struct MaskCache {
  std::map<ShapeKey, cairo_surface_t*> shapes;
  std::map<TextKey, TextMask> texts;
  size_t textBytes = 0;
  size_t shapeBytes = 0;
  // The FontGeneration() the text masks were drawn under; paintText() drops them all when it
  // changes.
  uint64_t fontGeneration = 0;

  // Empties a whole map once it is over its count or byte limit; there is no eviction by age. It
  // runs before an insertion, so the new mask survives and a map can pass its limit by one entry.
  void trim() {
    if (shapes.size() > 2048 || shapeBytes > (32u << 20)) {
      for (auto& [k, m] : shapes) cairo_surface_destroy(m);
      shapes.clear();
      shapeBytes = 0;
    }
    if (texts.size() > 4096 || textBytes > (64u << 20)) {
      for (auto& [k, m] : texts) cairo_surface_destroy(m.mask);
      texts.clear();
      textBytes = 0;
    }
  }
};

MaskCache& masks() {
  static MaskCache* c = new MaskCache();  // used under PangoMutex(), which Canvas::Paint holds
  return *c;
}

// Device position of (x, y) split into whole pixels and quarter-pixel steps.
void devicePoint(cairo_t* cr, double x, double y, int* ix, int* iy, int* fx, int* fy) {
  // At device x = 10.3, 41.2 steps round to 41, giving pixel 10 and step 1. At -0.3 the -1 step
  // gives pixel -1 and step 3: floor, unlike truncation, keeps the steps within 0 to 3 left of the
  // origin too.
  cairo_user_to_device(cr, &x, &y);
  double qx = std::round(x * kQuantum), qy = std::round(y * kQuantum);
  *ix = static_cast<int>(std::floor(qx / kQuantum));
  *iy = static_cast<int>(std::floor(qy / kQuantum));
  *fx = static_cast<int>(qx) - *ix * static_cast<int>(kQuantum);
  *fy = static_cast<int>(qy) - *iy * static_cast<int>(kQuantum);
}

// The device length of a horizontal unit. It is used for both axes, so the matrix must scale
// evenly and not rotate.
double deviceScale(cairo_t* cr) {
  double dx = 1, dy = 0;
  cairo_user_to_device_distance(cr, &dx, &dy);
  return dx;
}

// Builds the path for one kind and sets the line width for strokes; paintShape() uses it for masks
// and for direct drawing alike.
void shapePath(cairo_t* cr, int kind, double x, double y, double w, double h, double r, double sw) {
  switch (kind) {
    case 0:
      roundedRect(cr, x, y, w, h, r);
      break;
    case 1: {
      double i = sw / 2;
      // The centre line's radius shrinks with the inset so that the outer edge keeps radius r:
      // with r = 8 and a stroke of 2 the path has radius 7.
      roundedRect(cr, x + i, y + i, w - sw, h - sw, std::max(0.0, r - i));
      cairo_set_line_width(cr, sw);
      break;
    }
    case 2:
    case 3: {
      double d = std::min(w, h);
      double rad = d / 2 - (kind == 3 ? sw / 2 : 0);
      cairo_new_sub_path(cr);
      cairo_arc(cr, x + w / 2, y + h / 2, std::max(0.0, rad), 0, 2 * kPi);
      if (kind == 3) cairo_set_line_width(cr, sw);
      break;
    }
  }
}

// Draws a shape through the mask cache. Position and sizes are rounded to quarter device pixels
// first, and the mask is drawn from the rounded values, so every shape with the same key gets the
// same pixels.
void paintShape(cairo_t* cr, int kind, const Rect& b, double radius, double stroke, Color color) {
  double s = deviceScale(cr);
  int ix, iy, fx, fy;
  devicePoint(cr, b.x, b.y, &ix, &iy, &fx, &fy);
  auto q = [s](double v) { return static_cast<int>(std::lround(v * s * kQuantum)); };
  ShapeKey k{kind, fx, fy, q(b.w), q(b.h), q(radius), q(stroke)};
  // A side under an eighth of a device pixel rounds to 0 steps and is not drawn.
  if (k.w <= 0 || k.h <= 0) return;
  // Step 1 plus a width of 42 steps ends at 10.75 pixels, so the mask is 11 + 1 = 12 wide; the
  // extra pixel is spare room at the edge.
  int mw = static_cast<int>(std::ceil((k.fx + k.w) / kQuantum)) + 1;
  int mh = static_cast<int>(std::ceil((k.fy + k.h) / kQuantum)) + 1;
  bool strokeOnly = kind == 1 || kind == 3;
  // The product is taken in 64 bits because two large sides could overflow an int.
  if (static_cast<int64_t>(mw) * mh > kMaxShapeMask) {
    // Large shapes (window backgrounds) change size with the window and cost little to fill directly.
    shapePath(cr, kind, b.x, b.y, b.w, b.h, radius, stroke);
    SetSource(cr, color);
    if (strokeOnly) {
      cairo_stroke(cr);
    } else {
      cairo_fill(cr);
    }
    return;
  }
  MaskCache& c = masks();
  auto it = c.shapes.find(k);
  if (it == c.shapes.end()) {
    c.trim();
    cairo_surface_t* m = cairo_image_surface_create(CAIRO_FORMAT_A8, mw, mh);
    cairo_t* mc = cairo_create(m);
    cairo_set_tolerance(mc, 0.25);
    cairo_set_source_rgba(mc, 0, 0, 0, 1);
    double qq = kQuantum;
    // The mask's context has no scale of its own, so steps are turned back into device pixels
    // here. The whole-pixel part of the position is left out and applied when the mask is
    // composited.
    shapePath(mc, kind, k.fx / qq, k.fy / qq, k.w / qq, k.h / qq, k.r / qq, k.sw / qq);
    c.shapeBytes += static_cast<size_t>(cairo_image_surface_get_stride(m)) * mh;
    if (strokeOnly) {
      cairo_stroke(mc);
    } else {
      cairo_fill(mc);
    }
    cairo_destroy(mc);
    cairo_surface_flush(m);
    it = c.shapes.emplace(k, m).first;
  }
  cairo_save(cr);
  // The mask is already in device pixels, so the matrix is reset to copy it one to one. Cairo
  // keeps the clip in device space, so it still applies.
  cairo_identity_matrix(cr);
  SetSource(cr, color);
  cairo_mask_surface(cr, it->second, ix, iy);
  cairo_restore(cr);
}

void paintRect(cairo_t* cr, const Rectangle& r, const Rect& b) {
  if (b.w <= 0 || b.h <= 0) return;
  double radius = std::clamp<double>(r.cornerRadius, 0.0, std::min(b.w, b.h) / 2.0);
  if (!r.fillColor.Transparent()) {
    if (radius <= 0) {
      cairo_rectangle(cr, b.x, b.y, b.w, b.h);  // plain rectangles have a fast path of their own
      SetSource(cr, r.fillColor);
      cairo_fill(cr);
    } else {
      paintShape(cr, 0, b, radius, 0, r.fillColor);
    }
  }
  // The stroke lies inside the bounds: its centre line is inset by half its width.
  double sw = std::min<double>(r.strokeWidth, std::min(b.w, b.h) / 2);
  // The cap at half the shorter side keeps the inset path from turning negative: a 10 by 10
  // rectangle asked for a stroke of 8 gets 5, which covers it to the middle. The stroke comes
  // after the fill and so lies on top.
  if (sw > 0 && !r.strokeColor.Transparent()) paintShape(cr, 1, b, radius, sw, r.strokeColor);
}

// The circle is centred in the bounds and takes the shorter side as its diameter, so 40 by 20
// bounds give a circle 20 across.
void paintCircle(cairo_t* cr, const Circle& c, const Rect& b) {
  double d = std::min(b.w, b.h);
  if (d <= 0) return;
  if (!c.fillColor.Transparent()) paintShape(cr, 2, b, 0, 0, c.fillColor);
  double sw = std::min<double>(c.strokeWidth, d / 2);
  if (sw > 0 && !c.strokeColor.Transparent()) paintShape(cr, 3, b, 0, sw, c.strokeColor);
}

// Places the text by its logical size and composites a cached mask of it in the text's colour. The
// layout is needed even when the mask is cached, as alignment depends on the measured width.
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
  // Tested with the text's own box and not the object's bounds, since text wider than its object
  // reaches beyond them.
  Rect drawn{static_cast<float>(x), static_cast<float>(y), static_cast<float>(tw), static_cast<float>(th)};
  if (!drawn.Intersects(clip)) return;

  double s = deviceScale(cr);
  // Packs the style into bits for the key: bold monospace is 1 | 4 = 5.
  int style = (t.style.bold ? 1 : 0) | (t.style.italic ? 2 : 0) | (t.style.monospace ? 4 : 0);
  TextKey k{t.text, t.textSize, style, static_cast<float>(s)};
  MaskCache& c = masks();
  // The key does not carry the font generation, so masks drawn with earlier fonts would otherwise
  // go on matching.
  if (uint64_t g = FontGeneration(); g != c.fontGeneration) {
    for (auto& [key, m] : c.texts) cairo_surface_destroy(m.mask);
    c.texts.clear();
    c.textBytes = 0;
    c.fontGeneration = g;
  }
  auto it = c.texts.find(k);
  if (it == c.texts.end()) {
    c.trim();
    // Room around the logical box for ink that reaches beyond it (accents, italics, descenders).
    int pad = static_cast<int>(std::ceil(t.textSize * s / 2)) + 1;
    // At size 14 and scale 1 the pad is 8, so a logical box of 50.3 by 17 gets a mask of 67 by 33.
    int mw = static_cast<int>(std::ceil(tw * s)) + 2 * pad;
    int mh = static_cast<int>(std::ceil(th * s)) + 2 * pad;
    cairo_surface_t* m = cairo_image_surface_create(CAIRO_FORMAT_A8, mw, mh);
    cairo_t* mc = cairo_create(m);
    // Translating before scaling keeps the pad in device pixels.
    cairo_translate(mc, pad, pad);
    cairo_scale(mc, s, s);
    cairo_set_source_rgba(mc, 0, 0, 0, 1);
    cairo_move_to(mc, 0, 0);
    pango_cairo_show_layout(mc, l);
    cairo_destroy(mc);
    cairo_surface_flush(m);
    c.textBytes += static_cast<size_t>(cairo_image_surface_get_stride(m)) * mh;
    it = c.texts.emplace(std::move(k), TextMask{m, pad}).first;
  }
  double dx = x, dy = y;
  cairo_user_to_device(cr, &dx, &dy);
  cairo_save(cr);
  cairo_identity_matrix(cr);
  SetSource(cr, t.color);
  // The logical box starts at (pad, pad) inside the mask, so the mask goes that much further up
  // and left: an origin of 100 with a pad of 8 puts it at 92.
  cairo_mask_surface(cr, it->second.mask, std::round(dx) - it->second.pad, std::round(dy) - it->second.pad);
  cairo_restore(cr);
}

// Asks for a raster of exactly the device size, so that it is copied without resampling: a 24 by
// 24 image at scale 1.5 uses a 36 by 36 raster.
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

// A decoded resource, in one of three states set by decode(): svg, png or failed. The cache owns
// the png surface.
struct Decoded {
  std::shared_ptr<const svg::Document> svg;
  cairo_surface_t* png = nullptr;
  bool failed = false;
};

// Two levels: a resource is decoded once per name and drawn once per name and pixel size. A raster
// is a surface of its own, so clearing decoded leaves the rasters intact.
struct Cache {
  std::map<std::string, Decoded, std::less<>> decoded;
  std::map<std::tuple<std::string, int, int>, cairo_surface_t*> rasters;

  void trim() {
    // This destroys surfaces RasterFor() has handed out, so callers must not keep one across
    // calls.
    if (rasters.size() > 512) {
      for (auto& [k, s] : rasters) cairo_surface_destroy(s);
      rasters.clear();
    }
    if (decoded.size() > 512) {
      for (auto& [k, d] : decoded) {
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

// RasterFor() holds this lock around decode() and rasterize(), which touch the cache without
// locking themselves.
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
  // Cairo expects exactly len bytes or an error, so a truncated PNG fails here and decode() marks
  // it as failed.
  if (r->pos + len > r->data->size()) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->data->data() + r->pos, len);
  r->pos += len;
  return CAIRO_STATUS_SUCCESS;
}

// Finds the entry by name or makes it. The reference stays valid until the map is trimmed, because
// a map does not move its nodes.
Decoded& decode(const Resource& res) {
  Cache& c = cache();
  auto it = c.decoded.find(res.name);
  if (it != c.decoded.end()) return it->second;
  c.trim();
  Decoded d;
  if (IsSVG(res)) {
    Result<svg::Document> doc = svg::ParseDocument(res.content);
    if (doc) {
      d.svg = std::make_shared<const svg::Document>(std::move(*doc));
    } else {
      // Once per resource: the result is cached, failure too.
      log::Warn("icon not drawn", {{"resource", res.name}, {"error", doc.error().Message()}});
      d.failed = true;
    }
  } else {
    PngReader r{&res.content};
    cairo_surface_t* s = cairo_image_surface_create_from_png_stream(readPng, &r);
    // Cairo returns a surface in an error state and not null, so the status is what tells, and the
    // surface still has to be destroyed.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(s);
      d.failed = true;
    } else {
      d.png = s;
    }
  }
  return c.decoded.emplace(res.name, d).first->second;
}

// Draws onto a new transparent surface, which the caller then owns.
cairo_surface_t* rasterize(Decoded& d, int w, int h) {
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(out);
  if (d.svg) {
    svg::Draw(cr, *d.svg, w, h);
  } else if (d.png) {
    double iw = cairo_image_surface_get_width(d.png), ih = cairo_image_surface_get_height(d.png);
    if (iw > 0 && ih > 0) {
      // A 64 by 32 picture in a 24 by 24 raster gets the scale min(0.375, 0.75) = 0.375 and
      // becomes 24 by 12, set 6 pixels down.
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

// Rectangles that do not meet give a zero size, never a negative one: x spans 0 to 10 and 20 to 30
// give x0 = 20, x1 = 10 and a width of 0.
Rect Rect::Intersect(const Rect& o) const {
  float x0 = std::max(x, o.x), y0 = std::max(y, o.y);
  float x1 = std::min(x + w, o.x + o.w), y1 = std::min(y + h, o.y + o.h);
  return {x0, y0, std::max(0.0f, x1 - x0), std::max(0.0f, y1 - y0)};
}

void SetSource(cairo_t* cr, Color c) { cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0); }

// The surface stays the cache's property and must not be destroyed by the caller. The result is
// null when the resource cannot be decoded.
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

// Converts the raster from Cairo's premultiplied ARGB words to bytes in the order R, G, B, A with
// straight alpha. It is empty if the resource cannot be decoded.
std::vector<uint8_t> RGBAFor(const Resource& res, int w, int h) {
  cairo_surface_t* s = RasterFor(res, w, h);
  if (!s) return {};
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
  const unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint32_t px;
      // Cairo stores a pixel as one 32-bit word in native byte order, so reading it whole makes
      // the shifts right on either endianness.
      std::memcpy(&px, data + y * stride + x * 4, 4);
      uint8_t a = px >> 24, r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
      // Divides the alpha out again: red 64 at alpha 128 becomes 64 * 255 / 128 = 127. Alpha 255
      // needs no change, and alpha 0 would divide by zero.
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

// Paints the object, then its children in order, so children lie on top of it and later ones on
// top of earlier ones. origin is the parent's absolute position. An object of another type draws
// nothing itself, but its children are still visited.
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
  if (o.ClipsChildren()) {
    // Out of view: its children are not even listed.
    Rect inner = clip.Intersect(b);
    if (inner.w <= 0 || inner.h <= 0) return;
    Objects children = o.Children();
    if (children.empty()) return;
    cairo_save(cr);
    cairo_rectangle(cr, inner.x, inner.y, inner.w, inner.h);
    cairo_clip(cr);
    // inner serves twice: Cairo cuts the pixels to it, and the children use it to skip what lies
    // outside.
    for (auto& ch : children) PaintObject(cr, *ch, abs, inner, env);
    cairo_restore(cr);
  } else {
    // Children may reach beyond a parent that does not clip, so they are visited even when the
    // parent itself is out of view.
    for (auto& ch : o.Children()) PaintObject(cr, *ch, abs, clip, env);
  }
}

}  // namespace ql::gui::internal
