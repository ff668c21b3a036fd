// The window-system back end behind App and Window; GLFW for real windows, or headless.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "platform/base/error.h"
#include "platform/gui/app.h"

namespace ql::gui {

class Driver {
 public:
  virtual ~Driver() = default;
  virtual void ShowWindow(Window& w) = 0;
  virtual void DestroyWindow(Window& w) = 0;
  virtual void UpdateTitle(Window&) {}
  virtual void UpdateSize(Window&) {}
  virtual void UpdateIcon(Window&) {}
  // Paints a window's canvas and puts the frame on screen.
  virtual void Paint(Window& w) = 0;
  virtual void UpdateCursor(Window&) {}
  // Wakes Wait from any thread.
  virtual void Wake() = 0;
  // Waits for window-system events (dispatching them) or a Wake, at most `timeout` when given.
  virtual void Wait(std::optional<std::chrono::nanoseconds> timeout) = 0;
  virtual std::shared_ptr<Clipboard> NewClipboard() = 0;
};

std::unique_ptr<Driver> NewHeadlessDriver();
Result<std::unique_ptr<Driver>> NewGlfwDriver(App* app);

}  // namespace ql::gui
