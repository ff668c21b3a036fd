/*
 * Tests one-shot timers and animations on a fake clock, so that no test waits in real time. Each
 * test switches its scene's application to that clock before it starts a timer, then moves time
 * with Advance, which runs the due callbacks on the calling thread. Checks sit just before and
 * exactly at a deadline to pin down the boundary.
 */
#include <gtest/gtest.h>

#include <thread>

#include "probe.h"

namespace ql::gui {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace hl = headless;

TEST(Timers, OneShotTimersFireOnTheFakeClockInDeadlineOrder) {
  Scene s;
  hl::UseFakeClock(*s.app);
  std::vector<std::string> fired;
  // Started first but due last, so the final order shows sorting by deadline, not by creation.
  auto late = s.app->AfterFunc(1200ms, [&] { fired.push_back("late"); });
  auto early = AfterFunc(500ms, [&] { fired.push_back("early"); });
  auto stopped = AfterFunc(100ms, [&] { fired.push_back("stopped"); });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  hl::Advance(*s.app, 499ms);
  EXPECT_TRUE(fired.empty());
  EXPECT_TRUE(early->Pending());
  hl::Advance(*s.app, 1ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"early"}));
  EXPECT_FALSE(early->Pending());
  EXPECT_FALSE(early->Stop());  // already fired
  // Brings the clock to 500 + 699 = 1199 ms, one short of the later deadline.
  hl::Advance(*s.app, 699ms);
  EXPECT_EQ(fired.size(), 1u);
  hl::Advance(*s.app, 1ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
}

TEST(Timers, RestartingAPendingTimerExtendsTheWait) {
  // A copy feedback that is tapped again within its time: stop the old timer, start a new one.
  Scene s;
  hl::UseFakeClock(*s.app);
  int restores = 0;
  TimerPtr t = AfterFunc(1200ms, [&] { restores++; });
  hl::Advance(*s.app, 1000ms);
  t->Stop();
  t = AfterFunc(1200ms, [&] { restores++; });
  // The clock is now at 2199 ms, well past the first timer's deadline of 1200, so a count of 0
  // shows that the stopped timer stayed silent. The new one is due at 1000 + 1200 = 2200.
  hl::Advance(*s.app, 1199ms);
  EXPECT_EQ(restores, 0);
  hl::Advance(*s.app, 1ms);
  EXPECT_EQ(restores, 1);
}

TEST(Timers, CallbacksRunOnTheUiThreadAndMayStartTimers) {
  Scene s;
  hl::UseFakeClock(*s.app);
  std::thread::id ranOn;
  int chained = 0;
  std::thread t([&] {
    AfterFunc(10ms, [&] {
      ranOn = std::this_thread::get_id();
      AfterFunc(0ms, [&] { chained++; });
    });
  });
  // The timer must be registered before the clock moves, or its 10 ms would be counted from a
  // later time.
  t.join();
  hl::Advance(*s.app, 10ms);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(chained, 1);  // a timer started in a callback that is already due runs in the same pass
}

TEST(Timers, ColourAnimationGoesFromStartToEndWithEasing) {
  Scene s;
  hl::UseFakeClock(*s.app);
  const Color scrim{15, 23, 42, 115};
  std::vector<Color> ticks;
  auto a = NewColorAnimation(scrim.WithAlpha(0), scrim, 150ms, [&](Color c) { ticks.push_back(c); });
  a->Start();
  EXPECT_TRUE(a->Running());
  hl::Advance(*s.app, 75ms);
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks.front(), scrim.WithAlpha(0));
  // Half of the 150 ms gives half the alpha, 57.5; the tolerance leaves room for a last tick
  // slightly before that moment.
  EXPECT_NEAR(ticks.back().a, 115 / 2.0, 3);  // ease-in-out is at half way at half time
  hl::Advance(*s.app, 100ms);
  EXPECT_FALSE(a->Running());
  EXPECT_EQ(ticks.back(), scrim);
  // The alpha may pause between ticks but must not fall.
  for (size_t i = 1; i < ticks.size(); i++) EXPECT_GE(ticks[i].a, ticks[i - 1].a);
  size_t n = ticks.size();
  hl::Advance(*s.app, 100ms);
  EXPECT_EQ(ticks.size(), n);  // no ticks after the end

  // Easing: slow at the ends.
  EXPECT_LT(ApplyCurve(Curve::EaseInOut, 0.1f), 0.1f);
  EXPECT_GT(ApplyCurve(Curve::EaseInOut, 0.9f), 0.9f);
  EXPECT_EQ(ApplyCurve(Curve::Linear, 0.3f), 0.3f);
}

TEST(Timers, StoppedAnimationTicksNoMore) {
  Scene s;
  hl::UseFakeClock(*s.app);
  int ticks = 0;
  float last = -1;
  auto a = std::make_shared<Animation>(100ms, [&](float p) {
    ticks++;
    last = p;
  });
  a->Start();
  hl::Advance(*s.app, 32ms);
  a->Stop();
  int n = ticks;
  // Goes past the 100 ms duration, so an animation still running would have ticked and reached 1.
  hl::Advance(*s.app, 200ms);
  EXPECT_EQ(ticks, n);
  EXPECT_LT(last, 1.0f);
  a->Start();  // from the beginning again
  hl::Advance(*s.app, 200ms);
  EXPECT_EQ(last, 1.0f);
}

}  // namespace
}  // namespace ql::gui
