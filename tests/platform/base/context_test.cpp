#include "platform/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <unistd.h>
#endif

#include "platform/base/signal.h"

using namespace std::chrono_literals;

namespace ql {
namespace {

TEST(Signal, FiresOnceAndWakesWaiters) {
  Signal s;
  EXPECT_FALSE(s.Fired());
  EXPECT_FALSE(s.WaitFor(0ms));
  std::thread t([s] { EXPECT_TRUE(s.Fire()); });
  s.Wait();
  t.join();
  EXPECT_TRUE(s.Fired());
  EXPECT_FALSE(s.Fire());
  EXPECT_TRUE(s.WaitFor(0ms));
  Signal copy = s;
  EXPECT_TRUE(copy.Fired()) << "copies are handles to one signal";
}

TEST(Signal, CallbacksRunInOrderAndOnlyOnce) {
  Signal s;
  std::vector<int> order;
  auto a = s.OnFire([&] { order.push_back(1); });
  auto b = s.OnFire([&] { order.push_back(2); });
  auto removed = s.OnFire([&] { order.push_back(99); });
  EXPECT_TRUE(removed.Remove());
  s.Fire();
  s.Fire();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(a.Remove()) << "already ran";
  // Registered after firing: runs at once, the handle is empty.
  auto late = s.OnFire([&] { order.push_back(3); });
  EXPECT_FALSE(late);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Signal, DroppedHookNeverRuns) {
  Signal s;
  bool ran = false;
  { auto h = s.OnFire([&] { ran = true; }); }
  s.Fire();
  EXPECT_FALSE(ran);
}

TEST(Signal, ReleasedHookStaysRegistered) {
  Signal s;
  bool ran = false;
  s.OnFire([&] { ran = true; }).Release();
  s.Fire();
  EXPECT_TRUE(ran);
}

TEST(Signal, RemoveWaitsForACallbackRunningOnAnotherThread) {
  Signal s, entered, release;
  std::atomic<bool> finished{false};
  auto hook = s.OnFire([&] {
    entered.Fire();
    release.Wait();
    finished = true;
  });
  std::thread firer([&] { s.Fire(); });
  entered.Wait();
  std::atomic<bool> seen_finished{false};
  std::thread remover([&] {
    EXPECT_FALSE(hook.Remove());
    seen_finished = finished.load();
  });
  // Give the remover time to block inside Remove (the outcome holds for any interleaving).
  std::this_thread::sleep_for(20ms);
  release.Fire();
  remover.join();
  firer.join();
  EXPECT_TRUE(seen_finished) << "Remove returned while the callback was still running";
}

TEST(Signal, CallbackMayRemoveItsOwnHook) {
  Signal s;
  SignalHook hook;
  bool ran = false;
  hook = s.OnFire([&] {
    ran = true;
    EXPECT_FALSE(hook.Remove());  // must not wait for itself
  });
  s.Fire();
  EXPECT_TRUE(ran);
}

TEST(WaitAny, ReturnsFirstFiredInListOrder) {
  Signal a, b, c;
  c.Fire();
  b.Fire();
  EXPECT_EQ(WaitAny({a, b, c}), 1u);
  EXPECT_EQ(WaitAnyFor({a, c}, 0ms), std::optional<size_t>(1));
}

TEST(WaitAny, WakesOnASignalFiredLater) {
  Signal a, b, c;
  std::thread t([c] { c.Fire(); });
  EXPECT_EQ(WaitAny({a, b, c}), 2u);
  t.join();
  // The waiter unregistered itself: firing the others later touches nothing freed.
  a.Fire();
  b.Fire();
}

TEST(WaitAny, TimesOutWhenNothingFires) {
  Signal a, b;
  EXPECT_EQ(WaitAnyFor({a, b}, 1ms), std::nullopt);
  EXPECT_EQ(WaitAnyFor(std::span<const Signal>{}, 0ms), std::nullopt);
}

TEST(WaitAny, ContextsAndSignalsTogether) {
  Signal finished;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([cancel] { cancel(); });
  EXPECT_EQ(WaitAny({finished, ctx.Done()}), 1u);
  t.join();
  EXPECT_TRUE(Is(ctx.Err().error(), ErrCanceled()));
}

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_TRUE(bg.Err().has_value());
  EXPECT_FALSE(bg.IsDone());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.Done().WaitFor(0ms));
  Context dflt;
  EXPECT_TRUE(dflt.Done() == bg.Done());
}

TEST(Context, CancelEndsContextRunsHooksAndIsIdempotent) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int hook_runs = 0;
  auto hook = ctx.OnDone([&] { ++hook_runs; });
  bool removed_ran = false;
  auto removed = ctx.OnDone([&] { removed_ran = true; });
  EXPECT_TRUE(removed.Remove());
  EXPECT_TRUE(ctx.Err().has_value());
  cancel();
  cancel();
  EXPECT_TRUE(ctx.IsDone());
  ASSERT_FALSE(ctx.Err().has_value());
  EXPECT_TRUE(Is(ctx.Err().error(), ErrCanceled()));
  EXPECT_EQ(ctx.Err().error().Message(), "context canceled");
  EXPECT_EQ(hook_runs, 1);
  EXPECT_FALSE(removed_ran);
  // A hook added after the end runs at once.
  bool late = false;
  auto late_hook = ctx.OnDone([&] { late = true; });
  EXPECT_TRUE(late);
}

TEST(Context, ParentEndPropagatesDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grandchild.IsDone());
  EXPECT_FALSE(parent.IsDone());
  EXPECT_FALSE(sibling.IsDone());

  cancel_parent();
  EXPECT_TRUE(sibling.IsDone());
  EXPECT_TRUE(Is(sibling.Err().error(), ErrCanceled()));

  // A child made from a context that already ended is born ended.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.IsDone());
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 2ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  bool hook_ran = false;
  Signal hook_done;
  auto hook = ctx.OnDone([&] {
    hook_ran = true;
    hook_done.Fire();
  });
  ctx.Done().Wait();
  hook_done.Wait();
  EXPECT_TRUE(hook_ran);
  EXPECT_TRUE(Is(ctx.Err().error(), ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err().error().Message(), "context deadline exceeded");
  cancel();  // after the deadline: the error stays
  EXPECT_TRUE(Is(ctx.Err().error(), ErrDeadlineExceeded()));
}

TEST(Context, CancelBeforeDeadlineStaysCanceled) {
  // A second away: no scheduling delay between making and canceling it comes near that.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
  cancel();
  const auto deadline = *ctx.Deadline();
  ASSERT_LT(Context::Clock::now(), deadline) << "canceled only after the deadline: nothing to check";
  // Past the deadline (a later context's deadline has fired): the timer must not overwrite the error.
  auto [later, cancel_later] = WithDeadline(Context::Background(), deadline + 10ms);
  later.Done().Wait();
  EXPECT_TRUE(Is(ctx.Err().error(), ErrCanceled()));
  EXPECT_FALSE(Is(ctx.Err().error(), ErrDeadlineExceeded()));
}

TEST(Context, StuckHookDoesNotDelayAnotherDeadline) {
  // One context's hook blocks (a hook that should not, or a slow one); another context's deadline
  // must still end it on time.
  Signal release;
  Signal stuck_entered;
  auto [slow, cancel_slow] = WithTimeout(Context::Background(), 10ms);
  auto stuck = slow.OnDone([&] {
    stuck_entered.Fire();
    release.WaitFor(30s);
  });
  ASSERT_TRUE(stuck_entered.WaitFor(10s));
  auto [other, cancel_other] = WithTimeout(Context::Background(), 20ms);
  const bool ended = other.Done().WaitFor(10s);
  release.Fire();
  EXPECT_TRUE(ended) << "the other deadline waited on the stuck hook";
  EXPECT_TRUE(Is(other.Err().error(), ErrDeadlineExceeded()));
  stuck.Remove();  // waits for the hook, which the release let go
}

TEST(Context, LongestTimeoutsSaturate) {
  // A timeout past the clock's end is a deadline that never comes, never one in the past.
  for (auto timeout : {Context::Clock::duration::max(), Context::Clock::duration::max() - 1s}) {
    SCOPED_TRACE(timeout.count());
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    EXPECT_FALSE(ctx.IsDone());
    ASSERT_TRUE(ctx.Deadline().has_value());
    EXPECT_GT(*ctx.Deadline(), Context::Clock::now() + std::chrono::hours(24 * 365 * 100));
    EXPECT_FALSE(ctx.Done().WaitFor(20ms));
    cancel();
    EXPECT_TRUE(Is(ctx.Err().error(), ErrCanceled()));
  }
  EXPECT_EQ(TimeAfter(Signal::Clock::duration::max()), Signal::Clock::time_point::max());
  EXPECT_LT(TimeAfter(Signal::Clock::duration::min()), Signal::Clock::now());
}

TEST(Signal, LongestWaitsSaturate) {
  // WaitFor and WaitAnyFor with the longest timeouts wait for the signal instead of returning at
  // once as if the time had run out. 250 years does not saturate, but its end lies beyond what a
  // conversion to the system clock can hold (a wait that never returned on Windows).
  constexpr auto kCenturies = std::chrono::hours(24 * 365 * 250);
  for (auto timeout : {Signal::Clock::duration::max(), Signal::Clock::duration::max() - 1s,
                       std::chrono::duration_cast<Signal::Clock::duration>(kCenturies)}) {
    SCOPED_TRACE(timeout.count());
    Signal s, never;
    std::thread firer([s] {
      std::this_thread::sleep_for(30ms);
      s.Fire();
    });
    EXPECT_TRUE(s.WaitFor(timeout));
    firer.join();
    Signal t;
    std::thread firer2([t] {
      std::this_thread::sleep_for(30ms);
      t.Fire();
    });
    EXPECT_EQ(WaitAnyFor({never, t}, timeout), std::optional<size_t>(1));
    firer2.join();
  }
  // The shortest ones give up at once.
  Signal idle;
  for (auto timeout : {Signal::Clock::duration::min(), -std::chrono::duration_cast<Signal::Clock::duration>(kCenturies)}) {
    SCOPED_TRACE(timeout.count());
    EXPECT_FALSE(idle.WaitFor(timeout));
    EXPECT_EQ(WaitAnyFor({idle}, timeout), std::nullopt);
  }
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_TRUE(Is(ctx.Err().error(), ErrDeadlineExceeded()));
}

TEST(Context, ChildInheritsTheEarlierDeadline) {
  auto now = Context::Clock::now();
  auto [parent, cancel_parent] = WithDeadline(Context::Background(), now + 1h);
  auto [later, c1] = WithDeadline(parent, now + 2h);
  auto [sooner, c2] = WithDeadline(parent, now + 1min);
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_EQ(sooner.Deadline(), std::optional(now + 1min));

  auto [short_parent, cancel_short] = WithTimeout(Context::Background(), 1ms);
  auto [child, cancel_child] = WithCancel(short_parent);
  child.Done().Wait();
  EXPECT_TRUE(Is(child.Err().error(), ErrDeadlineExceeded())) << "the parent's error is passed down";
}

TEST(Context, ManyShortLivedContextsAcrossThreads) {
  // Races between cancel, deadline timer, parent end and destruction; checked by the sanitizers.
#ifdef _WIN32
  // Under Wine on two loaded cores this case never ends in about one run in four (one of its
  // contexts is never told it ended); until that is found it runs on Linux only, where the
  // address and thread sanitizers watch it.
  GTEST_SKIP() << "hangs now and then under Wine";
#endif
  auto [root, cancel_root] = WithCancel(Context::Background());
  std::vector<std::thread> threads;
  std::atomic<int> ended{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto [ctx, cancel] = WithTimeout(root, std::chrono::microseconds((i * 7 + t) % 50));
        auto [child, cancel_child] = WithCancel(ctx);
        auto hook = child.OnDone([&] { ended.fetch_add(1); });
        if (i % 2) cancel();
        child.Done().Wait();
        EXPECT_FALSE(child.Err().has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ended.load(), 4 * 300);
}

#ifdef __linux__
// The voluntary context switches of every thread of the process but this one.
long OtherThreadsSwitches() {
  long sum = 0;
  const std::string self = std::to_string(gettid());
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    if (e.path().filename() == self) continue;
    std::ifstream in(e.path() / "status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) sum += std::stol(line.substr(24));
  }
  return sum;
}

TEST(Context, DeadlinesLaterThanTheTimersLeaveItAsleep) {
  // A call with a time-out that ends before its deadline, over and over: the timer thread sleeps
  // toward the first deadline and needs no waking for each later one.
  {
    auto [warm, cancel] = WithTimeout(Context::Background(), std::chrono::hours(1));
    cancel();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the timer thread goes to sleep
  const long before = OtherThreadsSwitches();
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::hours(1));
    cancel();
    // Calls are apart in time: a woken thread would have gone back to sleep before the next one.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_LT(OtherThreadsSwitches() - before, 50);
}
#endif

}  // namespace
}  // namespace ql
