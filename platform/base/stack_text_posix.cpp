#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "platform/base/stack_text.h"

namespace ql {

namespace {
constexpr int kMaxFrames = 32;
}

std::string StackText(int skip) {
  void* frames[kMaxFrames + 1];
  const int n = backtrace(frames, kMaxFrames + 1);
  // backtrace_symbols allocates one block with malloc; the names come from the dynamic symbol
  // table (exported names), else the module and offset.
  std::unique_ptr<char*, decltype(&std::free)> names(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 1 + (skip > 0 ? skip : 0); i < n; ++i) {
    if (!out.empty()) out += '\n';
    if (names) out += names.get()[i];
  }
  return out;
}

}  // namespace ql
