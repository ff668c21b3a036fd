/*
 * Keeps one-shot timers and running animations in two maps under one mutex and fires them from
 * RunDue, a pass the UI loop repeats. Handles hold a weak reference to their scheduler plus an id,
 * so a handle whose entry is gone just reports that nothing is pending. Callbacks run with the
 * mutex released, which lets them start or stop timers and animations. Scheduling something calls
 * the wake function so that a waiting loop looks again.
 */
#include "platform/gui/animation.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/gui/app.h"

namespace ql::gui {

Clock::TimePoint FakeClock::Now() const { return TimePoint(std::chrono::nanoseconds(ns_.load())); }

void FakeClock::Advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }

float ApplyCurve(Curve c, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  switch (c) {
    case Curve::Linear:
      return t;
    case Curve::EaseIn:
      return t * t;
    case Curve::EaseOut:
      return t * (2 - t);
    case Curve::EaseInOut:
      // Two parabolas that meet at t = 0.5, where both give 0.5; 0.25 gives 0.125 and 0.75 gives
      // 0.875.
      return t < 0.5f ? 2 * t * t : -1 + (4 - 2 * t) * t;
  }
  return t;
}

Color BlendColor(Color a, Color b, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  auto mix = [t](uint8_t x, uint8_t y) {
    // Falling channels work too: 200 to 100 at t = 0.25 gives 175. The clamped t keeps the result
    // between x and y, so the narrowing cannot overflow.
    return static_cast<uint8_t>(std::lround(static_cast<double>(x) + (static_cast<double>(y) - x) * t));
  };
  return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), mix(a.a, b.a)};
}

bool Timer::Stop() {
  auto s = sched_.lock();
  return s && s->stopTimer(id_);
}

bool Timer::Pending() const {
  auto s = sched_.lock();
  return s && s->timerPending(id_);
}

Animation::Animation(std::chrono::milliseconds d, std::function<void(float)> tick, Curve c)
    : duration(d), curve(c), tick_(std::move(tick)) {}

void Animation::Start() {
  // An animation stays with the scheduler that started it last while that one lives; only
  // otherwise is the current application asked.
  std::shared_ptr<Scheduler> s = sched_.lock();
  if (!s) {
    App* app = CurrentApp();
    if (!app) {
      // Without an application there is no clock: go straight to the end state.
      if (tick_) tick_(1.0f);
      return;
    }
    s = app->GetScheduler().shared_from_this();
  }
  s->StartAnimation(shared_from_this());
}

void Animation::Stop() {
  if (auto s = sched_.lock()) s->StopAnimation(shared_from_this());
}

bool Animation::Running() const {
  auto s = sched_.lock();
  return s && s->animationRunning(id_);
}

AnimationPtr NewColorAnimation(Color from, Color to, std::chrono::milliseconds duration,
                               std::function<void(Color)> fn, Curve curve) {
  return std::make_shared<Animation>(
      duration, [from, to, fn = std::move(fn)](float p) { fn(BlendColor(from, to, p)); }, curve);
}

Scheduler::Scheduler(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

std::shared_ptr<Clock> Scheduler::GetClock() const {
  std::lock_guard lock(mu_);
  return clock_;
}

void Scheduler::SetClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(mu_);
  // Keep what is pending at the same distance from "now" on the new clock.
  auto oldNow = clock_->Now();
  auto newNow = clock->Now();
  // A timer 300 ms ahead stays 300 ms ahead. Animation starts lie in the past, and the same shift
  // keeps their elapsed time.
  for (auto& [id, t] : timers_) t.when = newNow + (t.when - oldNow);
  for (auto& [id, a] : anims_) a.start = newNow + (a.start - oldNow);
  clock_ = std::move(clock);
}

void Scheduler::SetWakeup(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

void Scheduler::wake() {
  std::function<void()> w;
  {
    std::lock_guard lock(mu_);
    // Copied so that the call below runs unlocked; the wake function may then use the scheduler
    // itself.
    w = wake_;
  }
  if (w) w();
}

TimerPtr Scheduler::AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) {
  auto t = std::make_shared<Timer>();
  {
    std::lock_guard lock(mu_);
    t->sched_ = weak_from_this();
    t->id_ = nextId_++;
    timers_.emplace(t->id_, TimerEntry{clock_->Now() + std::max(delay, std::chrono::nanoseconds(0)), std::move(fn)});
  }
  wake();
  return t;
}

bool Scheduler::stopTimer(uint64_t id) {
  std::lock_guard lock(mu_);
  return timers_.erase(id) > 0;
}

bool Scheduler::timerPending(uint64_t id) const {
  std::lock_guard lock(mu_);
  return timers_.count(id) > 0;
}

bool Scheduler::animationRunning(uint64_t id) const {
  std::lock_guard lock(mu_);
  return anims_.count(id) > 0;
}

void Scheduler::StartAnimation(const AnimationPtr& a) {
  {
    std::lock_guard lock(mu_);
    a->sched_ = weak_from_this();
    // A running animation keeps its id and gets a new start time, by which RunDue notices the
    // restart. Id 0 means never started.
    if (a->id_ == 0 || !anims_.count(a->id_)) a->id_ = nextId_++;
    anims_[a->id_] = AnimEntry{a, clock_->Now()};
  }
  wake();
}

void Scheduler::StopAnimation(const AnimationPtr& a) {
  std::lock_guard lock(mu_);
  anims_.erase(a->id_);
}

bool Scheduler::AnimationsRunning() const {
  std::lock_guard lock(mu_);
  return !anims_.empty();
}

std::optional<Clock::TimePoint> Scheduler::RunDue() {
  Clock::TimePoint now;
  {
    std::lock_guard lock(mu_);
    // Read once for the whole pass, so a zero-delay timer started by a callback runs in this pass
    // only if the clock has not moved since.
    now = clock_->Now();
  }
  // Timers in deadline order (ties in start order); a callback may start or stop timers.
  for (int guard = 0; guard < 100000; guard++) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      auto best = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.when <= now && (best == timers_.end() || it->second.when < best->second.when)) best = it;
      }
      if (best == timers_.end()) break;
      fn = std::move(best->second.fn);
      // Erased before the call, so a callback sees its own timer as no longer pending.
      timers_.erase(best);
    }
    if (fn) fn();
  }
  std::vector<std::pair<uint64_t, AnimEntry>> anims;
  {
    std::lock_guard lock(mu_);
    // A copy, so ticks may change anims_ during the loop; its pointers keep each animation alive
    // through its tick.
    anims.assign(anims_.begin(), anims_.end());
  }
  for (auto& [id, e] : anims) {
    double total = std::chrono::duration<double>(e.anim->duration).count();
    double elapsed = std::chrono::duration<double>(now - e.start).count();
    double t = total <= 0 ? 1.0 : elapsed / total;
    bool done = t >= 1.0;
    if (done) {
      // The entry goes before the final tick, so that tick may start the animation again.
      std::lock_guard lock(mu_);
      auto it = anims_.find(id);
      // Restarted or stopped meanwhile: leave it.
      if (it == anims_.end() || it->second.start != e.start) continue;
      anims_.erase(it);
    }
    // An animation started after now was read has a negative t, hence the floor at 0.
    float p = done ? 1.0f : ApplyCurve(e.anim->curve, static_cast<float>(std::max(0.0, t)));
    if (e.anim->tick_) e.anim->tick_(p);
  }
  std::lock_guard lock(mu_);
  std::optional<Clock::TimePoint> next;
  // Only timers count here; the UI loop asks AnimationsRunning about the rest.
  for (auto& [id, t] : timers_) {
    if (!next || t.when < *next) next = t.when;
  }
  return next;
}

}  // namespace ql::gui
