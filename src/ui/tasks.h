// Background tasks of the window: work that waits on a device, a file dialog or the browser never
// runs on the UI thread. Tasks are threads; what they change on screen they post back (gui::Post).
#pragma once

#include <functional>

namespace ui {

using TaskRunner = std::function<void(std::function<void()>)>;

// Starts fn on a background task: a detached thread unless a test has set a runner.
void Go(std::function<void()> fn);

// Runs fn now when called on the UI thread (or when there is no application), else posts it to
// the UI thread behind what was posted before.
void runOnUI(std::function<void()> fn);

// Replaces how Go starts tasks (tests run them inline, or on threads they join); null restores
// the detached threads.
void SetTaskRunner(TaskRunner runner);

}  // namespace ui
