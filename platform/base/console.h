// Progress lines for the operator on standard output: each line one write, flushed at once, so
// lines of parallel jobs never interleave inside a line.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace ql {

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  const std::string line = fmt::format(f, std::forward<Args>(args)...);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace ql
