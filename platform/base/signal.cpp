/*
 * Implements a one-shot event shared by all copies of its handle, with callbacks, blocking waits
 * and a wait on several events at once. Firing goes through two flags: fired stops further
 * callbacks from being queued, and settled, set once the queue is drained, releases the waiters. A
 * wait on one signal sleeps on that signal's condition variable, while a wait on several registers
 * one shared Waiter with them and scans the signals after waking.
 */
#include "platform/base/signal.h"

#include "platform/base/cv_wait.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ql {
namespace detail {

// One WaitAny call: registered on every signal it waits for, woken by the first that fires.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
};

struct SignalState {
  std::mutex mu;
  std::condition_variable cv;            // Wait/WaitFor on this one signal
  std::condition_variable hook_done_cv;  // a running callback finished
  bool fired = false;    // Fire() was called: new callbacks run at once
  bool settled = false;  // and its callbacks have run: waiters return
  struct Callback {
    uint64_t id;
    std::function<void()> fn;
  };
  std::vector<Callback> callbacks;
  // Ids start at 1, which leaves 0 to mean an empty hook or no running callback.
  uint64_t next_id = 1;
  uint64_t running_id = 0;
  std::thread::id running_thread;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

}  // namespace detail

using detail::SignalState;
using detail::Waiter;

// ---- SignalHook ----

SignalHook::SignalHook(SignalHook&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

// The callback held so far is removed first, which can block while it runs on another thread.
SignalHook& SignalHook::operator=(SignalHook&& other) noexcept {
  if (this != &other) {
    Remove();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

SignalHook::~SignalHook() { Remove(); }

void SignalHook::Release() {
  state_.reset();
  id_ = 0;
}

bool SignalHook::Remove() {
  if (!state_) return false;
  // Emptying the handle makes a second Remove() return false, and the local pointer keeps the
  // mutex alive until the lock is released.
  auto state = std::move(state_);
  uint64_t id = std::exchange(id_, 0);
  std::unique_lock lock(state->mu);
  auto it = std::find_if(state->callbacks.begin(), state->callbacks.end(),
                         [id](const SignalState::Callback& c) { return c.id == id; });
  if (it != state->callbacks.end()) {
    state->callbacks.erase(it);
    return true;
  }
  // Running right now on another thread: wait, so the caller may free what the callback uses.
  if (state->running_id == id && state->running_thread != std::this_thread::get_id())
    state->hook_done_cv.wait(lock, [&] { return state->running_id != id; });
  // Also reached when the callback is running on this very thread, where waiting for it to finish
  // would deadlock.
  return false;
}

// ---- Signal ----

Signal::Signal() : state_(std::make_shared<SignalState>()) {}

bool Signal::Fire() const {
  {
    std::lock_guard lock(state_->mu);
    // Only one caller gets past this test; a later one returns at once, perhaps while callbacks
    // are still running.
    if (state_->fired) return false;
    state_->fired = true;
  }
  // Callbacks run first, one at a time and outside the lock (they may use this signal), so that
  // whoever sees the signal fired also sees what its callbacks did.
  for (;;) {
    SignalState::Callback cb;
    {
      std::lock_guard lock(state_->mu);
      if (state_->callbacks.empty()) break;
      cb = std::move(state_->callbacks.front());
      state_->callbacks.erase(state_->callbacks.begin());
      // Marked as running under the same lock that dequeued it, so Remove() finds a pending
      // callback either in the queue or here, never in between.
      state_->running_id = cb.id;
      state_->running_thread = std::this_thread::get_id();
    }
    cb.fn();
    {
      std::lock_guard lock(state_->mu);
      state_->running_id = 0;
      state_->running_thread = {};
    }
    state_->hook_done_cv.notify_all();
  }
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(state_->mu);
    state_->settled = true;
    // Taken in the same locked step that sets settled, so a WaitAny call either sees settled or
    // has its waiter in this list.
    waiters.swap(state_->waiters);
  }
  state_->cv.notify_all();
  for (auto& w : waiters) {
    {
      std::lock_guard lock(w->mu);
      // Set under the waiter's mutex, so the wakeup cannot slip in between its check of woken and
      // its going to sleep.
      w->woken = true;
    }
    w->cv.notify_all();
  }
  return true;
}

bool Signal::Fired() const {
  std::lock_guard lock(state_->mu);
  return state_->settled;
}

void Signal::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->settled; });
}

Signal::Clock::time_point TimeAfter(Signal::Clock::duration timeout) {
  using Clock = Signal::Clock;
  // If the clock's maximum were 100, with now 90 and timeout 20, the test would be 90 > 100 - 20,
  // and the sum 110 is never formed.
  const Clock::duration now = Clock::now().time_since_epoch();
  // Each bound below is computed on the side that cannot overflow.
  if (timeout > Clock::duration::zero() && now > Clock::duration::max() - timeout) return Clock::time_point::max();
  if (timeout < Clock::duration::zero() && now < Clock::duration::min() - timeout) return Clock::time_point::min();
  return Clock::time_point(now + timeout);
}

bool Signal::WaitFor(Clock::duration timeout) const { return WaitUntil(TimeAfter(timeout)); }

bool Signal::WaitUntil(Clock::time_point deadline) const {
  // The end of time is no deadline.
  if (deadline == Clock::time_point::max()) {
    Wait();
    return true;
  }
  std::unique_lock lock(state_->mu);
  return detail::WaitUntil(state_->cv, lock, deadline, [&] { return state_->settled; });
}

SignalHook Signal::OnFire(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mu);
    // Tests fired rather than settled: Fire() may already have drained the queue, and a callback
    // added then would never run.
    if (!state_->fired) {
      uint64_t id = state_->next_id++;
      state_->callbacks.push_back({id, std::move(callback)});
      return SignalHook(state_, id);
    }
  }
  // Called with the lock released, so the callback may use this signal itself.
  callback();
  return SignalHook();
}

// ---- WaitAny ----

struct WaitAnyAccess {
  static std::optional<size_t> Wait(std::span<const Signal> signals,
                                    std::optional<Signal::Clock::time_point> deadline) {
    // Shared ownership, because Fire() may still be notifying this waiter after the call here has
    // returned.
    auto waiter = std::make_shared<Waiter>();
    bool any_fired = false;
    size_t registered = 0;
    for (; registered < signals.size(); ++registered) {
      auto& st = *signals[registered].state_;
      std::lock_guard lock(st.mu);
      if (st.settled) {
        any_fired = true;
        // Leaves registered at the number of signals before this one: if the third is settled it
        // is 2, and only those two are cleaned up below.
        break;
      }
      st.waiters.push_back(waiter);
    }
    if (!any_fired) {
      std::unique_lock lock(waiter->mu);
      if (deadline)
        detail::WaitUntil(waiter->cv, lock, *deadline, [&] { return waiter->woken; });
      else
        waiter->cv.wait(lock, [&] { return waiter->woken; });
    }
    for (size_t i = 0; i < registered; ++i) {
      auto& st = *signals[i].state_;
      std::lock_guard lock(st.mu);
      // Signals that did not fire would otherwise keep a stale waiter from each call.
      std::erase(st.waiters, waiter);
    }
    // Scanned after a timeout too, so a signal that settles right at the deadline still counts.
    // The lowest index wins, whichever signal did the waking.
    for (size_t i = 0; i < signals.size(); ++i)
      if (signals[i].Fired()) return i;
    return std::nullopt;
  }
};

// Dereferencing is sound because, with no deadline, the wait ends only after some signal has
// settled, and the scan then finds it.
size_t WaitAny(std::span<const Signal> signals) { return *WaitAnyAccess::Wait(signals, std::nullopt); }

size_t WaitAny(std::initializer_list<Signal> signals) {
  return WaitAny(std::span<const Signal>(signals.begin(), signals.size()));
}

std::optional<size_t> WaitAnyUntil(std::span<const Signal> signals, Signal::Clock::time_point deadline) {
  // The largest time point means no deadline, so it takes the untimed wait.
  if (deadline == Signal::Clock::time_point::max()) return WaitAnyAccess::Wait(signals, std::nullopt);
  return WaitAnyAccess::Wait(signals, deadline);
}

std::optional<size_t> WaitAnyFor(std::span<const Signal> signals, Signal::Clock::duration timeout) {
  return WaitAnyUntil(signals, TimeAfter(timeout));
}

std::optional<size_t> WaitAnyFor(std::initializer_list<Signal> signals, Signal::Clock::duration timeout) {
  return WaitAnyFor(std::span<const Signal>(signals.begin(), signals.size()), timeout);
}

}  // namespace ql
