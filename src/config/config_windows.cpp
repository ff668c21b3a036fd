/*
 * Asks Windows for the running program's path, doubling the buffer until it fits.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "platform/base/utf16.h"
#include "src/config/config.h"

namespace config::detail {

std::string ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return {};
    // A truncated path returns the buffer's size, so only a smaller n is complete.
    if (n < buf.size()) return ql::Narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace config::detail
