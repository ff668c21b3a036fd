// What a task that retries on a timer tells of its failures: a failure when its cause first
// appears or changes, and the recovery once. The same cause pass after pass is not news: a daemon
// that is not there must not print a line every second.
//
//   if (!st && news.Failed(st.error().Message())) Printf("update failed: {}\n", st.error().Message());
//   if (st) if (uint64_t n = news.Succeeded()) log::Info("update succeeded after failures", {{"failures", n}});
//
// Owned by the one task that retries; not for several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ql {

class FailureNews {
 public:
  // Counts a failure; true when its cause is not the one told last (or it follows a success).
  bool Failed(std::string_view cause) {
    ++failures_;
    if (last_ && *last_ == cause) return false;
    last_.emplace(cause);
    return true;
  }
  // Counts a success: the number of failures it ends (0 when the last outcome was not one).
  uint64_t Succeeded() {
    const uint64_t n = failures_;
    failures_ = 0;
    last_.reset();
    return n;
  }
  // The last outcome was a failure.
  bool Failing() const { return last_.has_value(); }

 private:
  std::optional<std::string> last_;
  uint64_t failures_ = 0;
};

}  // namespace ql
