/*
 * Finds the running program through the /proc/self/exe link.
 */
#include <unistd.h>

#include <climits>
#include <string>

#include "src/config/config.h"

namespace config::detail {

std::string ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // readlink truncates silently, so a full buffer counts as failure.
  if (n <= 0 || size_t(n) >= sizeof buf) return {};
  return std::string(buf, size_t(n));
}

}  // namespace config::detail
