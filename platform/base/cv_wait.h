// Condition-variable waits up to a steady-clock deadline, for the signal and deadline code of this
// module. Each wait lasts at most a day: the standard library turns a steady-clock time point into
// a system-clock one by adding the difference from now, which overflows for points far in the past
// or future, and on MinGW's thread library such a wait never returned.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ql::detail {

inline constexpr std::chrono::steady_clock::duration kLongestWaitSlice = std::chrono::hours(24);

// One wait that ends by a notification, by `deadline`, or after a day, whichever comes first.
inline void WaitSliceUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return;
  // deadline > now >= the clock's start, so the difference is positive and fits.
  cv.wait_for(lock, std::min(deadline - now, kLongestWaitSlice));
}

// Waits until pred() holds or the deadline has passed; returns pred().
template <typename Pred>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               std::chrono::steady_clock::time_point deadline, Pred pred) {
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    WaitSliceUntil(cv, lock, deadline);
  }
  return true;
}

}  // namespace ql::detail
