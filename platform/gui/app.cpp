/*
 * Ties a driver, a scheduler and a list of windows together and runs the UI loop over them. Each
 * pass runs posted closures, then due timers and animation ticks, then paints, and the loop then
 * waits in the driver for at most the time to the next deadline. The posted queue and the window
 * list share one mutex that is released before callbacks run, while quit and redraw are atomic
 * flags. Windows pass their changes on to the driver, and a close from another thread is posted to
 * the UI thread.
 */
#include "platform/gui/app.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/gui/driver.h"
#include "platform/gui/open_url.h"
#include "platform/gui/text.h"
#include "platform/gui/widget.h"

namespace ql::gui {
namespace {

std::atomic<App*> g_current{nullptr};

// Goes depth first, children before their parent. A widget without a renderer is skipped together
// with everything below it.
void refreshTree(const ObjectPtr& o) {
  if (!o) return;
  if (auto* w = dynamic_cast<Widget*>(o.get()); w && !w->HasRenderer()) return;
  for (auto& ch : o->Children()) refreshTree(ch);
  o->Refresh();
}

void applyFontOverride() {
  const char* path = std::getenv(kFontOverrideEnv);
  // An unset or empty variable changes nothing, and a font that fails to load is only reported:
  // start-up goes on.
  if (!path || !*path) return;
  if (auto st = SetFontOverride(path); !st) {
    std::fprintf(stderr, "gui: %s\n", st.error().Message().c_str());
  }
}

}  // namespace

App* CurrentApp() { return g_current.load(); }

struct App::Impl {
  std::mutex mu;
  std::deque<std::function<void()>> posted;
  std::vector<WindowPtr> windows;
  std::atomic<bool> quit{false};
  std::atomic<bool> redraw{true};
  // Starts as the creating thread, so OnUIThread already answers before Run; Run then sets it to
  // its own caller.
  std::atomic<std::thread::id> uiThread{std::this_thread::get_id()};
};

App::App(AppOptions options, bool headless)
    : impl_(std::make_unique<Impl>()),
      headless_(headless),
      theme_(options.theme ? options.theme : DefaultTheme()),
      variant_(options.variant),
      icon_(std::move(options.icon)),
      scheduler_(std::make_shared<Scheduler>(std::make_shared<SystemClock>())) {}

App::~App() {
  for (auto& w : impl_->windows) {
    // The driver is null when New failed to create one. Windows closed here do not get their
    // onClosed_ call.
    if (!w->closed_ && driver_) driver_->DestroyWindow(*w);
    w->closed_ = true;
  }
  impl_->windows.clear();
  // The wake function uses a raw pointer to this object and its driver, so it is cleared before
  // the driver goes.
  scheduler_->SetWakeup(nullptr);
  driver_.reset();
  // Clears the global only if it still points here; an application created later stays current.
  App* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

Result<std::shared_ptr<App>> App::New(AppOptions options) {
  applyFontOverride();
  std::shared_ptr<App> app(new App(std::move(options), false));
  g_current = app.get();
  auto d = NewGlfwDriver(app.get());
  if (!d) {
    g_current = nullptr;
    return Fail(d.error());
  }
  app->driver_ = std::move(*d);
  app->clipboard_ = app->driver_->NewClipboard();
  // Captures a raw pointer because the application owns the scheduler: a shared one would form a
  // cycle and keep both alive. The destructor removes it.
  app->scheduler_->SetWakeup([a = app.get()] { a->driver_->Wake(); });
  return app;
}

std::shared_ptr<App> App::NewHeadless(AppOptions options) {
  applyFontOverride();
  std::shared_ptr<App> app(new App(std::move(options), true));
  app->driver_ = NewHeadlessDriver();
  app->clipboard_ = app->driver_->NewClipboard();
  app->scheduler_->SetWakeup([a = app.get()] { a->driver_->Wake(); });
  g_current = app.get();
  return app;
}

WindowPtr App::NewWindow(std::string title) {
  WindowPtr w(new Window(this, std::move(title)));
  w->canvas_.SetClipboard(clipboard_);
  w->clipboard_ = clipboard_;
  w->canvas_.SetPadding(ThemeSize(kSizePadding));
  std::lock_guard lock(impl_->mu);
  // The list holds a window until the application is destroyed, even after it closes, so loops
  // over it must check closed_.
  impl_->windows.push_back(w);
  return w;
}

void App::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->posted.push_back(std::move(fn));
  }
  if (driver_) driver_->Wake();
}

bool App::OnUIThread() const { return std::this_thread::get_id() == impl_->uiThread.load(); }

void App::Quit() {
  impl_->quit = true;
  if (driver_) driver_->Wake();
}

void App::RequestRedraw() {
  impl_->redraw = true;
  // On the UI thread the loop reads the flag itself before it waits; another thread has to wake
  // it.
  if (driver_ && !OnUIThread()) driver_->Wake();
}

void App::SetTheme(ThemePtr theme) {
  theme_ = theme ? std::move(theme) : DefaultTheme();
  std::vector<WindowPtr> ws;
  {
    std::lock_guard lock(impl_->mu);
    // Copied so that the refreshes run without the mutex, which Post and NewWindow also take.
    ws = impl_->windows;
  }
  for (auto& w : ws) {
    refreshTree(w->canvas_.Content());
    for (auto& o : w->canvas_.Overlays().List()) refreshTree(o);
  }
  RequestRedraw();
}

void App::SetVariant(ThemeVariant v) {
  variant_ = v;
  // Setting the same theme again refreshes all objects, which then pick up the new variant's
  // colours.
  SetTheme(theme_);
}

Color App::ThemeColor(std::string_view name) const { return theme_->GetColor(name, variant_); }
float App::ThemeSize(std::string_view name) const { return theme_->GetSize(name); }

Status App::OpenURL(std::string_view url) { return gui::OpenURL(url); }

void App::SetClock(std::shared_ptr<Clock> clock) { scheduler_->SetClock(std::move(clock)); }

TimerPtr App::AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) {
  return scheduler_->AfterFunc(delay, std::move(fn));
}

int App::RunPending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(impl_->mu);
    // Closures posted while this batch runs land in the emptied queue and wait for the next pass,
    // so one that posts itself again cannot hold up painting.
    batch.swap(impl_->posted);
  }
  int n = 0;
  for (auto& fn : batch) {
    if (fn) fn();
    n++;
  }
  scheduler_->RunDue();
  std::vector<WindowPtr> ws;
  {
    std::lock_guard lock(impl_->mu);
    ws = impl_->windows;
  }
  // Cleared before painting, so a request made during the paint counts for the next pass.
  bool redraw = impl_->redraw.exchange(false);
  for (auto& w : ws) {
    if (w->closed_ || !w->shown_) continue;
    if (redraw) w->canvas_.RecheckHover();
    // TakeDirty stands first so that it clears the window's flag even when redraw alone forces the
    // paint; otherwise the next pass would paint again.
    if (w->canvas_.TakeDirty() || redraw) driver_->Paint(*w);
    driver_->UpdateCursor(*w);
  }
  return n;
}

void App::Run() {
  impl_->uiThread = std::this_thread::get_id();
  impl_->quit = false;
  while (!impl_->quit) {
    RunPending();
    bool anyShown = false, anyOpen = false;
    {
      std::lock_guard lock(impl_->mu);
      for (auto& w : impl_->windows) {
        anyShown = anyShown || w->shown_;
        anyOpen = anyOpen || (w->shown_ && !w->closed_);
      }
    }
    // Before the first window is shown the loop keeps running, since "no window open" alone does
    // not end it.
    if (anyShown && !anyOpen) break;
    if (impl_->quit) break;
    std::optional<std::chrono::nanoseconds> timeout;
    {
      std::lock_guard lock(impl_->mu);
      if (!impl_->posted.empty()) timeout = std::chrono::nanoseconds(0);
    }
    if (!timeout) {
      if (scheduler_->AnimationsRunning()) {
        timeout = std::chrono::milliseconds(16);
      } else if (auto next = scheduler_->RunDue()) {
        // RunDue above supplies the next deadline and also runs what came due since RunPending. A
        // deadline already past becomes a zero wait. One 120 ms away waits 120 ms on the system
        // clock but 50 ms on a fake one.
        auto now = scheduler_->GetClock()->Now();
        timeout = *next > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(*next - now)
                              : std::chrono::nanoseconds(0);
        // A replaced clock may not move with real time: look again at least every 50 ms.
        if (*timeout > std::chrono::milliseconds(50) && !dynamic_cast<SystemClock*>(scheduler_->GetClock().get())) {
          timeout = std::chrono::milliseconds(50);
        }
      }
    }
    // A redraw asked for during this pass overrides any longer wait.
    if (impl_->redraw) timeout = std::chrono::nanoseconds(0);
    driver_->Wait(timeout);
  }
}

Window::Window(App* app, std::string title) : app_(app), title_(std::move(title)) {}

Window::~Window() = default;

void Window::SetTitle(std::string title) {
  title_ = std::move(title);
  app_->GetDriver().UpdateTitle(*this);
}

void Window::SetIcon(ResourcePtr icon) {
  icon_ = std::move(icon);
  app_->GetDriver().UpdateIcon(*this);
}

void Window::Resize(Size s) {
  canvas_.Resize(s);
  app_->GetDriver().UpdateSize(*this);
}

void Window::SetPadded(bool padded) {
  padded_ = padded;
  canvas_.SetPadding(padded ? app_->ThemeSize(kSizePadding) : 0);
}

void Window::SetContent(ObjectPtr content) {
  canvas_.SetContent(std::move(content));
  // A window that was never sized starts at its content's minimum size.
  if (canvas_.GetSize() == Size{} && canvas_.Content()) {
    Size m = canvas_.Content()->MinSize();
    float p = canvas_.Padding();
    // Canvas::Resize takes the padding off again: a 100 by 40 minimum with padding 4 makes a 108
    // by 48 canvas and leaves the content exactly 100 by 40.
    canvas_.Resize({m.width + 2 * p, m.height + 2 * p});
  }
}

void Window::Show() {
  if (closed_) return;
  shown_ = true;
  app_->GetDriver().ShowWindow(*this);
  canvas_.SetDirty();
}

void Window::Close() {
  if (closed_) return;
  if (!app_->OnUIThread()) {
    App* app = app_;
    Window* self = this;
    // The window may still be open when Close returns here. The posted call checks closed_ again,
    // so repeated requests close it once.
    app->Post([self] { self->Close(); });
    return;
  }
  closed();
}

void Window::closed() {
  if (closed_) return;
  // Set before the callback, so a handler that calls Close again returns at once.
  closed_ = true;
  app_->GetDriver().DestroyWindow(*this);
  if (onClosed_) onClosed_();
  // Run's loop ends once no shown window is left open.
  app_->GetDriver().Wake();
}

void Post(std::function<void()> fn) {
  if (App* app = CurrentApp()) {
    app->Post(std::move(fn));
  } else if (fn) {
    // Runs on the calling thread before Post returns, so the caller must not hold a lock that fn
    // takes.
    fn();
  }
}

TimerPtr AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) {
  if (App* app = CurrentApp()) return app->AfterFunc(delay, std::move(fn));
  return std::make_shared<Timer>();  // no loop to run it: never fires
}

Color ThemeColor(std::string_view name) {
  if (App* app = CurrentApp()) return app->ThemeColor(name);
  return DefaultTheme()->GetColor(name, ThemeVariant::Light);
}

float ThemeSize(std::string_view name) {
  if (App* app = CurrentApp()) return app->ThemeSize(name);
  return DefaultTheme()->GetSize(name);
}

}  // namespace ql::gui
