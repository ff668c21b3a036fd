// The stack's port: a broken invariant ends the process, but only after the log says which one
// and where.
#include <gtest/gtest.h>

#include <thread>

#include "ios/tunnel/lwip/port.h"
#include "platform/base/log.h"

namespace ios::tunnel::lwip {
namespace {

TEST(LwipPort, BrokenInvariantIsLoggedWithFileAndLineBeforeTheEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Start();
  EXPECT_DEATH(
      {
        ql::log::line::SetOutputStderr();
        CoreLock first;
        CoreLock second;  // the lock is not recursive: the port's assertion fires
      },
      "user-space stack assertion failed: the program ends.*assertion=\"the stack's core lock taken twice on one "
      "thread\".*file=.*port\\.cpp.*line=[0-9]+");
}

TEST(LwipPort, LockIsFreeAgainAfterItsScope) {
  Start();
  { CoreLock lock; }
  // Another thread can take it now, and this one again after it.
  std::thread([] { CoreLock lock; }).join();
  CoreLock again;
}

}  // namespace
}  // namespace ios::tunnel::lwip
