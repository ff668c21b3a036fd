// A fire-once signal and waiting on several signals at once, without polling.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

namespace ql {

namespace detail {
struct SignalState;
}

class Signal;

// A callback registered on a signal (see Signal::OnFire). Destroying or resetting the handle
// removes the callback; once Remove() returns, the callback is not running on another thread and
// will never run. Release() keeps the callback registered for good.
class [[nodiscard]] SignalHook {
 public:
  SignalHook() = default;
  SignalHook(SignalHook&& other) noexcept;
  SignalHook& operator=(SignalHook&& other) noexcept;
  SignalHook(const SignalHook&) = delete;
  SignalHook& operator=(const SignalHook&) = delete;
  ~SignalHook();

  // True when the callback was removed before it started; false when it has already run (or
  // the handle is empty). Called from inside the callback itself it does not wait.
  bool Remove();
  void Release();
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Signal;
  SignalHook(std::shared_ptr<detail::SignalState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<detail::SignalState> state_;
  uint64_t id_ = 0;
};

// Fires once and stays fired. Copies are handles to the same signal; every method is thread-safe.
class Signal {
 public:
  using Clock = std::chrono::steady_clock;

  Signal();

  // Fires the signal: runs the registered callbacks on this thread, in the order they were
  // registered, then wakes every waiter (so a waiter sees what the callbacks did). Returns true for
  // the call that fired it, false afterwards. Fired() turns true once the callbacks have run.
  bool Fire() const;
  bool Fired() const;

  void Wait() const;
  // True when the signal fired within the time.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point deadline) const;

  // Runs `callback` once when the signal fires (on the firing thread), or right now on this thread
  // when it has fired already (the handle returned is then empty). Callbacks must not block long:
  // they run inside Fire().
  SignalHook OnFire(std::function<void()> callback) const;

  bool operator==(const Signal& other) const { return state_ == other.state_; }

 private:
  friend struct WaitAnyAccess;
  std::shared_ptr<detail::SignalState> state_;
};

// now + timeout, saturated: a timeout too long for the clock gives the largest time point (a wait
// that never ends) instead of wrapping around into the past.
Signal::Clock::time_point TimeAfter(Signal::Clock::duration timeout);

// Blocks until one of the signals has fired and returns the index of the first fired one in list
// order. An empty list never fires: WaitAny of nothing blocks forever, so callers pass at least one.
size_t WaitAny(std::span<const Signal> signals);
size_t WaitAny(std::initializer_list<Signal> signals);
// The same with a time limit: nullopt when none fired in time.
std::optional<size_t> WaitAnyFor(std::span<const Signal> signals, Signal::Clock::duration timeout);
std::optional<size_t> WaitAnyFor(std::initializer_list<Signal> signals, Signal::Clock::duration timeout);
std::optional<size_t> WaitAnyUntil(std::span<const Signal> signals, Signal::Clock::time_point deadline);

}  // namespace ql
