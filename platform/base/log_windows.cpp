#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <time.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/base/log_platform.h"

namespace ql::log::detail {

int StderrHandle() { return _fileno(stderr); }

Result<int> OpenAppend(const std::filesystem::path& path) {
  int fd = _wopen(path.c_str(), _O_CREAT | _O_APPEND | _O_WRONLY | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
  if (fd < 0) return Fail(ql::Errorf("open log file {}: {}", path.string(), std::strerror(errno)));
  return fd;
}

void WriteWhole(int handle, std::string_view bytes) {
  while (!bytes.empty()) {
    unsigned chunk = bytes.size() > 0x7fffffff ? 0x7fffffffu : static_cast<unsigned>(bytes.size());
    int n = _write(handle, bytes.data(), chunk);
    if (n <= 0) return;  // nowhere left to report a failing log sink
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void CloseHandle(int handle) { _close(handle); }

std::string LocalTimestamp(int64_t unix_seconds, bool rfc3339) {
  __time64_t t = unix_seconds;
  struct tm tm {};
  _localtime64_s(&tm, &t);
  char buf[40];
  if (!rfc3339) {
    strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
  }
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Offset of local time from UTC at that instant: the local fields read back as if they were UTC.
  // (Converting the UTC fields as local time instead needs a guess at daylight saving time.)
  long off = static_cast<long>(static_cast<int64_t>(_mkgmtime64(&tm)) - unix_seconds) / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char zone[40];
  snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 60, off % 60);
  return std::string(buf) + zone;
}

}  // namespace ql::log::detail
