#include "platform/base/context.h"

#include "platform/base/cv_wait.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace ql {
namespace {

// One thread for every deadline of the process: sleeps until the earliest one, never polls.
class DeadlineTimer {
 public:
  using Clock = Context::Clock;

  static DeadlineTimer& Get() {
    // Never destroyed: contexts may end during static destruction.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  uint64_t Schedule(Clock::time_point when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    uint64_t id = next_id_++;
    auto it = queue_.emplace(when, Entry{id, std::move(fn)});
    index_[id] = it;
    // The thread wakes by itself at the time it sleeps toward (a cancelled deadline's, often)
    // and then looks again: only an earlier deadline needs it now. Every call with a time-out
    // schedules one, so waking it for each would cost a thread switch per call.
    if (when < sleepingUntil_) {
      sleepingUntil_ = when;
      cv_.notify_one();
    }
    return id;
  }

  void Cancel(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    queue_.erase(it->second);
    index_.erase(it);
  }

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };

  // Ending a context runs its hooks; one that is slow (or stuck) must not hold up the deadline of
  // any other context, so each ending runs on a thread of its own, never on the timer's.
  static void Dispatch(std::function<void()> fn) {
    auto shared = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([shared] { (*shared)(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: ending it late beats never ending it.
      (*shared)();
    }
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        if (Clock::now() < sleepingUntil_ && sleepingUntil_ != Clock::time_point::max()) {
          // Woken for a deadline that was cancelled before we looked: later ones scheduled
          // meanwhile did not wake us, counting on a look at that time.
          detail::WaitSliceUntil(cv_, lock, sleepingUntil_);
        } else {
          sleepingUntil_ = Clock::time_point::max();
          cv_.wait(lock);
        }
        continue;
      }
      auto first = queue_.begin();
      // A copy: the entry may be cancelled (and freed) while we sleep.
      const Clock::time_point when = first->first;
      if (Clock::now() < when) {
        sleepingUntil_ = when;
        detail::WaitSliceUntil(cv_, lock, when);
        continue;
      }
      // Running entries: a deadline scheduled meanwhile is seen before the next sleep.
      sleepingUntil_ = Clock::time_point::min();
      Entry e = std::move(first->second);
      index_.erase(e.id);
      queue_.erase(first);
      lock.unlock();
      Dispatch(std::move(e.fn));
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  // The time the thread sleeps toward (max: until notified; min: awake). Guarded by mu_.
  Clock::time_point sleepingUntil_ = Clock::time_point::max();
  uint64_t next_id_ = 1;
  std::multimap<Clock::time_point, Entry> queue_;
  std::unordered_map<uint64_t, std::multimap<Clock::time_point, Entry>::iterator> index_;
};

}  // namespace

namespace detail {

struct ContextState {
  Signal done;
  std::mutex mu;
  std::optional<Error> err;
  std::optional<Context::Clock::time_point> deadline;
  SignalHook parent_hook;
  uint64_t timer_id = 0;

  ~ContextState() {
    if (timer_id) DeadlineTimer::Get().Cancel(timer_id);
  }

  void End(const Error& e) {
    SignalHook parent;
    uint64_t timer = 0;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      parent = std::move(parent_hook);
      timer = std::exchange(timer_id, 0);
    }
    done.Fire();
    if (timer) DeadlineTimer::Get().Cancel(timer);
    parent.Remove();
  }
};

}  // namespace detail

using detail::ContextState;

struct ContextAccess {
  static const std::shared_ptr<ContextState>& Root() {
    static const std::shared_ptr<ContextState>* root = new std::shared_ptr<ContextState>(std::make_shared<ContextState>());
    return *root;
  }

  static CancelableContext Derive(const Context& parent, std::optional<Context::Clock::time_point> deadline) {
    auto state = std::make_shared<ContextState>();
    auto parent_deadline = parent.Deadline();
    if (parent_deadline && (!deadline || *parent_deadline <= *deadline)) {
      // The parent ends first anyway; its end carries the right error.
      deadline.reset();
      state->deadline = parent_deadline;
    } else {
      state->deadline = deadline;
    }
    std::weak_ptr<ContextState> weak = state;
    if (parent.state_ != Root()) {
      std::weak_ptr<ContextState> parent_weak = parent.state_;
      SignalHook hook = parent.Done().OnFire([weak, parent_weak] {
        auto s = weak.lock();
        if (!s) return;
        std::optional<Error> perr;
        if (auto p = parent_weak.lock()) {
          std::lock_guard lock(p->mu);
          perr = p->err;
        }
        s->End(perr ? *perr : ErrCanceled());
      });
      std::unique_lock lock(state->mu);
      if (!state->err) state->parent_hook = std::move(hook);
      lock.unlock();
      // An unused hook is dropped here, outside the lock.
    }
    if (deadline && *deadline != Context::Clock::time_point::max()) {
      if (Context::Clock::now() >= *deadline) {
        state->End(ErrDeadlineExceeded());
      } else {
        uint64_t id = DeadlineTimer::Get().Schedule(*deadline, [weak] {
          if (auto s = weak.lock()) s->End(ErrDeadlineExceeded());
        });
        std::lock_guard lock(state->mu);
        if (!state->err) state->timer_id = id;
        else DeadlineTimer::Get().Cancel(id);
      }
    }
    return CancelableContext{Context(state), CancelFunc(state)};
  }
};

Context::Context() : state_(ContextAccess::Root()) {}

Context Context::Background() { return Context(); }

Signal Context::Done() const { return state_->done; }

bool Context::IsDone() const { return state_->done.Fired(); }

Status Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (state_->err) return Fail(*state_->err);
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

SignalHook Context::OnDone(std::function<void()> hook) const { return state_->done.OnFire(std::move(hook)); }

void CancelFunc::operator()() const {
  if (state_) state_->End(ErrCanceled());
}

CancelableContext WithCancel(const Context& parent) { return ContextAccess::Derive(parent, std::nullopt); }

CancelableContext WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return ContextAccess::Derive(parent, deadline);
}

CancelableContext WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return ContextAccess::Derive(parent, TimeAfter(timeout));
}

}  // namespace ql
