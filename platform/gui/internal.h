// Shared between the toolkit's own files; not part of its interface.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>
#include <string_view>

#include <cairo.h>
#include <pango/pango.h>

#include "platform/gui/geometry.h"
#include "platform/gui/object.h"
#include "platform/gui/theme.h"

namespace ql::gui::internal {

// Pango objects are shared by measuring (any thread) and painting (UI thread): one lock for both.
std::recursive_mutex& PangoMutex();

// A laid-out line for text/size/style; the caller holds PangoMutex(). The layout stays valid while the
// lock is held.
PangoLayout* LayoutFor(std::string_view text, float size, TextStyle style);
// Changes whenever the fonts change (font override): caches of painted text compare it.
uint64_t FontGeneration();

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  bool Intersects(const Rect& o) const { return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h; }
  Rect Intersect(const Rect& o) const;
};

struct PaintEnv {
  float scale = 1;
};

// Paints o (and its children) with its parent's absolute origin at `origin`; objects wholly outside
// `clip` are skipped. The cairo context is in canvas units.
void PaintObject(cairo_t* cr, CanvasObject& o, Position origin, const Rect& clip, const PaintEnv& env);

// A raster of the resource scaled to fit inside w x h pixels (contain-fit); null when it cannot be
// decoded. The surface is owned by the cache; valid until the next call on the UI thread.
cairo_surface_t* RasterFor(const Resource& res, int w, int h);

// Non-premultiplied RGBA pixels of a resource at w x h (for window icons); empty on failure.
std::vector<uint8_t> RGBAFor(const Resource& res, int w, int h);

void SetSource(cairo_t* cr, Color c);

// UTF-8 to code points; invalid bytes become U+FFFD.
std::u32string DecodeUTF8(std::string_view s);
std::string EncodeUTF8(std::u32string_view s);

}  // namespace ql::gui::internal
