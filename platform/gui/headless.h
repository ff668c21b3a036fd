// Test helpers for the headless back end: stepping the loop on a fake clock, injected input, painting
// to PNG and pixel reads, and a JSON dump of the scene.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/gui/app.h"

namespace ql::gui::headless {

// Sets a FakeClock on the application and returns it.
std::shared_ptr<FakeClock> UseFakeClock(App& app);
// Moves the fake clock forward in frames of at most 16 ms, running posted closures, due timers and
// animation ticks at each step.
void Advance(App& app, std::chrono::milliseconds d);

// On: the loop paints every frame it would put on a screen, as a real window does (for timing the
// loop); off (the default): frames are painted only by Render. FramesPainted counts the former.
void PaintFrames(App& app, bool on);
int FramesPainted(App& app);

// Pointer and keys, in canvas units. Tap = move, press and release of the button at p.
void MouseMove(Canvas& c, Position p);
void Tap(Canvas& c, Position p);
void TapSecondary(Canvas& c, Position p);
void Drag(Canvas& c, Position from, Position to, int steps = 4);
void Scroll(Canvas& c, Position p, float dy);
void Key(Canvas& c, std::string_view name, uint32_t modifiers = 0);
// Every character of the UTF-8 text as a typed rune.
void Type(Canvas& c, std::string_view text);

// A painted frame: ARGB32 pixels (cairo image surface).
class Frame {
 public:
  Frame(int width, int height);
  ~Frame();
  Frame(Frame&&) noexcept;
  Frame(const Frame&) = delete;
  int Width() const { return width_; }
  int Height() const { return height_; }
  // The colour at pixel (x, y), un-premultiplied.
  Color Pixel(int x, int y) const;
  Status WritePNG(const std::string& path) const;
  cairo_surface_t* Surface() const { return surface_; }

 private:
  int width_, height_;
  cairo_surface_t* surface_;
};

// Paints the canvas at its size and scale.
Frame Render(Canvas& c);
Status WritePNG(Canvas& c, const std::string& path);

// The scene as JSON: {"size": [w, h], "content": node, "overlays": [node...], "focused": kind or null}.
// A node holds "kind", "frame" [x, y, w, h] (absolute), "visible", and per kind: "text", "color",
// "textSize", "bold", "monospace", "align"; "fill", "stroke", "strokeWidth", "radius"; "resource";
// widgets and containers "children". Hidden subtrees are listed with their children.
nlohmann::json DumpTree(Canvas& c);
nlohmann::json DumpObject(CanvasObject& o, Position origin = {});

// Every node of the dump, depth first (handy for searching).
std::vector<nlohmann::json> Flatten(const nlohmann::json& tree);

}  // namespace ql::gui::headless
