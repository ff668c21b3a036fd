/*
 * Runs windows without a window system: showing and destroying them does nothing, and the loop
 * sleeps on a condition variable that Wake signals. Paint does nothing until headless::PaintFrames
 * turns it on; from then on it draws the canvas into a kept image and counts the frame for
 * headless::FramesPainted. Both functions look up the driver through the App and have no effect,
 * or return 0, when it is of another kind.
 */
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "platform/gui/driver.h"
#include "platform/gui/headless.h"

namespace ql::gui {
namespace {

class HeadlessDriver : public Driver {
 public:
  void ShowWindow(Window&) override {}
  void DestroyWindow(Window&) override {}
  // Frames are painted on demand (headless::Render); with painting on, also whenever the loop would
  // put one on a screen, into an image kept for the next frame, as a real window does.
  void Paint(Window& w) override {
    if (!painting_) return;
    Canvas& c = w.GetCanvas();
    // At least one pixel each way, so an empty canvas still has an image; 100.5 units at scale 2
    // give 201.
    int pw = std::max(1, static_cast<int>(std::lround(c.GetSize().width * c.Scale())));
    int ph = std::max(1, static_cast<int>(std::lround(c.GetSize().height * c.Scale())));
    if (!surface_ || cairo_image_surface_get_width(surface_) != pw || cairo_image_surface_get_height(surface_) != ph) {
      if (surface_) cairo_surface_destroy(surface_);
      surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
    }
    cairo_t* cr = cairo_create(surface_);
    c.Paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface_);
    frames_++;
  }
  ~HeadlessDriver() override {
    if (surface_) cairo_surface_destroy(surface_);
  }
  void SetPainting(bool on) { painting_ = on; }
  int Frames() const { return frames_; }
  void Wake() override {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  void Wait(std::optional<std::chrono::nanoseconds> timeout) override {
    std::unique_lock lock(mu_);
    if (timeout) {
      cv_.wait_for(lock, *timeout, [this] { return woken_; });
    } else {
      cv_.wait(lock, [this] { return woken_; });
    }
    // The flag makes a Wake that comes before Wait count: the wait then ends at once. Several
    // wakes before one Wait merge into one.
    woken_ = false;
  }
  std::shared_ptr<Clipboard> NewClipboard() override { return std::make_shared<MemoryClipboard>(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool painting_ = false;
  int frames_ = 0;
  cairo_surface_t* surface_ = nullptr;
};

}  // namespace

std::unique_ptr<Driver> NewHeadlessDriver() { return std::make_unique<HeadlessDriver>(); }

namespace headless {

void PaintFrames(App& app, bool on) {
  if (auto* d = dynamic_cast<HeadlessDriver*>(&app.GetDriver())) d->SetPainting(on);
}

int FramesPainted(App& app) {
  auto* d = dynamic_cast<HeadlessDriver*>(&app.GetDriver());
  return d ? d->Frames() : 0;
}

}  // namespace headless

}  // namespace ql::gui
