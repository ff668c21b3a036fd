#include <windows.h>

#include <fmt/format.h>

#include "platform/base/stack_text.h"

namespace ql {

namespace {
constexpr int kMaxFrames = 32;
}

// Return addresses only: resolving names needs the debug-help library and symbol files.
std::string StackText(int skip) {
  void* frames[kMaxFrames];
  const USHORT n = CaptureStackBackTrace(DWORD(1 + (skip > 0 ? skip : 0)), kMaxFrames, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += fmt::format("{:p}", frames[i]);
  }
  return out;
}

}  // namespace ql
