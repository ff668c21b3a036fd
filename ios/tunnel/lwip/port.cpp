/*
 * Gives lwIP the clock, random numbers, assertion and lock check its port has to supply, and
 * drives its timers from a detached thread. One process-wide mutex, taken through CoreLock, orders
 * that thread against other callers, and a per-thread flag tells the lock check whether the
 * calling thread holds it. Start runs lwip_init before the timer thread exists, so no timer is
 * checked on an uninitialised stack.
 */
#include "ios/tunnel/lwip/port.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "platform/base/log.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/timeouts.h"
}

namespace ios::tunnel::lwip {

namespace {

// lwIP's TCP timer ticks every 250 ms; a timer armed while the thread sleeps waits this long at most.
constexpr uint32_t kMaxTimerSleepMs = 50;

std::mutex& coreMutex() {
  static std::mutex mu;
  return mu;
}
// Per thread, so it is read without the mutex and answers only for the calling thread.
thread_local bool holdsCore = false;

const auto kEpoch = std::chrono::steady_clock::now();

void timerLoop() {
  for (;;) {
    uint32_t sleep = 0;
    {
      CoreLock lock;
      sys_check_timeouts();
      sleep = sys_timeouts_sleeptime();
    }
    // Sleeps outside the lock so that other threads can enter lwIP. A sleep time of 0 becomes 1
    // ms, 20 stays 20 and 250 becomes 50.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<uint32_t>(sleep, 1, kMaxTimerSleepMs)));
  }
}

}  // namespace

CoreLock::CoreLock() {
  // Tested before lock(), which could hang here; ql_lwip_assert aborts, so the second lock() is
  // not reached.
  if (holdsCore) ql_lwip_assert("the stack's core lock taken twice on one thread", __FILE__, __LINE__);
  coreMutex().lock();
  holdsCore = true;
}

CoreLock::~CoreLock() {
  holdsCore = false;
  coreMutex().unlock();
}

void Start() {
  static std::once_flag once;
  std::call_once(once, [] {
    {
      CoreLock lock;
      lwip_init();
    }
    // Lives as long as the process, which ends with _Exit.
    std::thread(timerLoop).detach();
  });
}

}  // namespace ios::tunnel::lwip

extern "C" {

u32_t sys_now(void) {
  using namespace std::chrono;
  // The cast keeps the low 32 bits, so the count returns to 0 after 2^32 ms, about 49.7 days.
  return u32_t(duration_cast<milliseconds>(steady_clock::now() - ios::tunnel::lwip::kEpoch).count());
}

void ql_lwip_assert(const char* message, const char* file, int line) {
  ql::log::Error("user-space stack assertion failed: the program ends",
                 {{"assertion", message}, {"file", file}, {"line", line}});
  ql::log::Flush();
  std::fprintf(stderr, "user-space stack assertion failed: %s (%s:%d)\n", message, file, line);
  std::fflush(stderr);
  std::abort();
}

void ql_lwip_diag(const char* message) { ql::log::Debug(message); }

unsigned int ql_lwip_rand(void) {
  // Called under the core lock only.
  static std::mt19937 gen{std::random_device{}()};
  return gen();
}

void ql_lwip_assert_core_locked(void) {
  if (!ios::tunnel::lwip::holdsCore) ql_lwip_assert("lwIP called without the stack's core lock", __FILE__, __LINE__);
}

}  // extern "C"
