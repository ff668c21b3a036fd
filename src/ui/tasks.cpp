#include "src/ui/tasks.h"

#include <mutex>
#include <thread>

#include "platform/gui/app.h"

namespace ui {

namespace {
std::mutex runnerMu;
TaskRunner& runner() {
  static TaskRunner r;
  return r;
}
}  // namespace

void Go(std::function<void()> fn) {
  TaskRunner r;
  {
    std::lock_guard<std::mutex> lock(runnerMu);
    r = runner();
  }
  if (r) {
    r(std::move(fn));
    return;
  }
  // Detached: the process ends with _Exit after the window closes, so nothing waits for a task
  // that is still talking to a device.
  std::thread(std::move(fn)).detach();
}

void runOnUI(std::function<void()> fn) {
  ql::gui::App* app = ql::gui::CurrentApp();
  if (app == nullptr || app->OnUIThread()) {
    fn();
    return;
  }
  app->Post(std::move(fn));
}

void SetTaskRunner(TaskRunner r) {
  std::lock_guard<std::mutex> lock(runnerMu);
  runner() = std::move(r);
}

}  // namespace ui
