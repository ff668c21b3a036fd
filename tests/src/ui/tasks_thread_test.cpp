/*
 * Checks which thread work lands on: Go() leaves the caller's thread unless a runner is set, and
 * runOnUI() runs at once on the UI thread but queues closures from a worker until the app runs its
 * pending work.
 */
#include "src/ui/tasks.h"

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/src/ui/headless_fixture.h"

namespace ui {
namespace {

TEST(Tasks, GoRunsOffTheCallingThreadUnlessARunnerIsSet) {
  std::promise<std::thread::id> ran;
  Go([&] { ran.set_value(std::this_thread::get_id()); });
  auto fut = ran.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(fut.get(), std::this_thread::get_id());

  int inline_runs = 0;
  SetTaskRunner([&](std::function<void()> fn) {
    ++inline_runs;
    fn();
  });
  // A plain variable is enough, since this runner calls the closure before Go() returns.
  std::thread::id where;
  Go([&] { where = std::this_thread::get_id(); });
  SetTaskRunner(nullptr);
  EXPECT_EQ(inline_runs, 1);
  EXPECT_EQ(where, std::this_thread::get_id());
}

class RunOnUITest : public testing::HeadlessTest {};

TEST_F(RunOnUITest, AWorkersClosuresRunOnTheUIThreadInOrder) {
  std::vector<int> order;
  std::vector<std::thread::id> where;
  runOnUI([&] { order.push_back(0); });  // on the UI thread: at once
  EXPECT_EQ(order, std::vector<int>{0});
  std::thread worker([&] {
    for (int i = 1; i <= 50; ++i) runOnUI([&, i] {
      order.push_back(i);
      where.push_back(std::this_thread::get_id());
    });
  });
  // Joining first means all 50 closures are posted before the size check, so finding only the
  // first entry proves they wait.
  worker.join();
  EXPECT_EQ(order.size(), 1u) << "nothing runs before the UI loop does";
  app->RunPending();
  ASSERT_EQ(order.size(), 51u);
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(order[i], i);
  for (auto id : where) EXPECT_EQ(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace ui
