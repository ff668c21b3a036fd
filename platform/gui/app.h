// The application object and its windows. One UI thread (the thread that calls Run) handles window
// events, posted closures, timers and animations, and paints. Any thread may Post a closure; posted
// closures run on the UI thread in order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/gui/animation.h"
#include "platform/gui/canvas.h"
#include "platform/gui/clipboard.h"
#include "platform/gui/object.h"
#include "platform/gui/resource.h"
#include "platform/gui/theme.h"

namespace ql::gui {

class App;
class Driver;

class Window {
 public:
  ~Window();

  void SetTitle(std::string title);
  const std::string& Title() const { return title_; }
  void SetIcon(ResourcePtr icon);
  // Size of the canvas in units.
  void Resize(Size s);
  Size GetSize() const { return canvas_.GetSize(); }
  // With padding (the default) the content lies inside the theme's "padding" on every side.
  void SetPadded(bool padded);
  void SetContent(ObjectPtr content);
  Canvas& GetCanvas() { return canvas_; }
  Clipboard& GetClipboard() { return *clipboard_; }
  std::shared_ptr<Clipboard> ClipboardPtr() const { return clipboard_; }

  // Runs once on the UI thread when the window closes (by the user or Close()).
  void SetOnClosed(std::function<void()> fn) { onClosed_ = std::move(fn); }
  void Show();
  void Close();
  bool Closed() const { return closed_; }

  App& GetApp() { return *app_; }

 private:
  friend class App;
  friend class Driver;
  friend class GlfwDriver;
  friend class HeadlessDriver;
  Window(App* app, std::string title);
  void closed();

  App* app_;
  std::string title_;
  ResourcePtr icon_;
  bool padded_ = true;
  bool closed_ = false;
  bool shown_ = false;
  Canvas canvas_;
  std::shared_ptr<Clipboard> clipboard_;
  std::function<void()> onClosed_;
  void* native_ = nullptr;  // the back end's window
};
using WindowPtr = std::shared_ptr<Window>;

struct AppOptions {
  ResourcePtr icon;
  ThemePtr theme;  // null: the default theme
  ThemeVariant variant = ThemeVariant::Light;
};

class App : public std::enable_shared_from_this<App> {
 public:
  // A real application on GLFW (needs a display). Reads the font override (kFontOverrideEnv).
  static Result<std::shared_ptr<App>> New(AppOptions options = {});
  // The same scene, routing and painting without a display: windows paint to images, the clipboard
  // is in memory, and the loop is stepped by the test (headless.h).
  static std::shared_ptr<App> NewHeadless(AppOptions options = {});
  ~App();

  WindowPtr NewWindow(std::string title);

  // Runs the UI loop on the calling thread until every shown window is closed or Quit is called.
  void Run();
  // Ends Run (any thread).
  void Quit();

  // Runs fn on the UI thread, after every closure posted before it (any thread).
  void Post(std::function<void()> fn);
  // True on the thread that runs (or will run) the UI loop.
  bool OnUIThread() const;

  const ThemePtr& GetTheme() const { return theme_; }
  void SetTheme(ThemePtr theme);
  ThemeVariant Variant() const { return variant_; }
  void SetVariant(ThemeVariant v);
  // A colour or size of the current theme and variant.
  Color ThemeColor(std::string_view name) const;
  float ThemeSize(std::string_view name) const;

  const ResourcePtr& Icon() const { return icon_; }
  void SetIcon(ResourcePtr icon) { icon_ = std::move(icon); }

  Clipboard& GetClipboard() { return *clipboard_; }
  Status OpenURL(std::string_view url);

  // The clock of timers and animations; tests set a FakeClock.
  Scheduler& GetScheduler() { return *scheduler_; }
  void SetClock(std::shared_ptr<Clock> clock);
  TimerPtr AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn);

  // Asks every window to repaint (any thread).
  void RequestRedraw();
  bool Headless() const { return headless_; }
  Driver& GetDriver() { return *driver_; }

  // One pass of the loop's work without waiting: posted closures, due timers, animation ticks and the
  // painting of dirty windows. Returns the number of posted closures run.
  int RunPending();

 private:
  friend class Window;
  friend class GlfwDriver;
  friend class HeadlessDriver;
  App(AppOptions options, bool headless);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool headless_;
  ThemePtr theme_;
  ThemeVariant variant_;
  ResourcePtr icon_;
  std::shared_ptr<Clipboard> clipboard_;
  std::shared_ptr<Scheduler> scheduler_;
  std::unique_ptr<Driver> driver_;
};

// The application created last (null before); widgets use it for the theme, timers and posting.
App* CurrentApp();

// Shorthands on CurrentApp(); Post runs fn at once when there is no application, AfterFunc then
// returns a timer that never fires.
void Post(std::function<void()> fn);
TimerPtr AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn);
Color ThemeColor(std::string_view name);
float ThemeSize(std::string_view name);

}  // namespace ql::gui
