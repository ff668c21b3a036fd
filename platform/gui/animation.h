// One clock for one-shot timers and animations. Callbacks run on the UI thread; timers and animations
// may be started and stopped from any thread. Tests replace the clock with a FakeClock and step it
// (headless.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <functional>
#include <memory>

#include "platform/gui/geometry.h"

namespace ql::gui {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

class SystemClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

// Time moves only when Advance is called.
class FakeClock : public Clock {
 public:
  TimePoint Now() const override;
  void Advance(std::chrono::nanoseconds d);

 private:
  std::atomic<int64_t> ns_{0};
};

class Scheduler;

// A pending one-shot timer.
class Timer {
 public:
  // True when the timer was still pending (its callback will not run).
  bool Stop();
  bool Pending() const;

 private:
  friend class Scheduler;
  std::weak_ptr<Scheduler> sched_;
  uint64_t id_ = 0;
};
using TimerPtr = std::shared_ptr<Timer>;

enum class Curve { Linear, EaseIn, EaseOut, EaseInOut };
inline constexpr Curve kDefaultCurve = Curve::EaseInOut;

// Eased progress for a linear fraction t in [0, 1].
float ApplyCurve(Curve c, float t);

// Linear blend of every channel (alpha included) from a to b by t in [0, 1], rounded.
Color BlendColor(Color a, Color b, float t);

// An animation ticks once per frame while it runs, with the eased progress in [0, 1]; it starts with
// a tick of 0 and always ends with a tick of exactly 1.
class Animation : public std::enable_shared_from_this<Animation> {
 public:
  Animation(std::chrono::milliseconds duration, std::function<void(float)> tick, Curve curve = kDefaultCurve);
  void Start();  // starts again from 0 if already running
  void Stop();   // no further ticks
  bool Running() const;

  std::chrono::milliseconds duration;
  Curve curve;

 private:
  friend class Scheduler;
  std::function<void(float)> tick_;
  std::weak_ptr<Scheduler> sched_;
  uint64_t id_ = 0;
};
using AnimationPtr = std::shared_ptr<Animation>;

// Ticks fn with the colour blended from `from` to `to`.
AnimationPtr NewColorAnimation(Color from, Color to, std::chrono::milliseconds duration,
                               std::function<void(Color)> fn, Curve curve = kDefaultCurve);

// Runs the timers and animations of one application on its clock. Thread-safe; the due callbacks run on
// whichever thread calls RunDue (the UI thread).
class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  explicit Scheduler(std::shared_ptr<Clock> clock);

  std::shared_ptr<Clock> GetClock() const;
  void SetClock(std::shared_ptr<Clock> clock);

  TimerPtr AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn);
  void StartAnimation(const AnimationPtr& a);
  void StopAnimation(const AnimationPtr& a);

  // Runs every timer that is due (in deadline order, including timers they start that are already
  // due) and one tick of every running animation. Returns the time of the next timer, if any.
  std::optional<Clock::TimePoint> RunDue();
  bool AnimationsRunning() const;
  // Called whenever something new is scheduled (the UI loop uses it to wake up).
  void SetWakeup(std::function<void()> wake);

 private:
  friend class Timer;
  friend class Animation;
  struct TimerEntry {
    Clock::TimePoint when;
    std::function<void()> fn;
  };
  struct AnimEntry {
    AnimationPtr anim;
    Clock::TimePoint start;
  };
  bool stopTimer(uint64_t id);
  bool timerPending(uint64_t id) const;
  bool animationRunning(uint64_t id) const;
  void wake();

  mutable std::mutex mu_;
  std::shared_ptr<Clock> clock_;
  std::function<void()> wake_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, TimerEntry> timers_;
  std::map<uint64_t, AnimEntry> anims_;
};

}  // namespace ql::gui
