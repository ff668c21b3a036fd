/*
 * Implements the log sink over raw POSIX descriptors: opening for append, writing in full,
 * closing, and formatting local timestamps.
 */
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/log_platform.h"

namespace ql::log::detail {

int StderrHandle() { return STDERR_FILENO; }

Result<int> OpenAppend(const std::filesystem::path& path) {
  // O_APPEND moves to the end of the file at each write, so several writers do not overwrite one
  // another's lines.
  int fd = ::open(path.c_str(), O_CREAT | O_APPEND | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ql::Errorf("open log file {}: {}", path.string(), std::strerror(errno)));
  return fd;
}

void WriteWhole(int handle, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(handle, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log sink
    }
    // A write may accept only part of the bytes; drop those and loop for the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void CloseHandle(int handle) { ::close(handle); }

std::string LocalTimestamp(int64_t unix_seconds, bool rfc3339) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[40];
  if (!rfc3339) {
    strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
  }
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  // With the sign taken first, quotient and remainder stay positive: -12600 seconds is -210
  // minutes, printed as -03:30.
  if (off < 0) off = -off;
  char zone[40];
  snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 60, off % 60);
  return std::string(buf) + zone;
}

}  // namespace ql::log::detail
