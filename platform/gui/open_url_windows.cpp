/*
 * Hands the address to the shell's "open" verb after checking it and converting it from UTF-8 to
 * UTF-16.
 */
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/gui/open_url.h"

namespace ql::gui {

Status OpenURL(std::string_view url) {
  if (!HasURLScheme(url)) return Fail(Errorf("open {}: not an absolute address", url));
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Fail(Errorf("open {}: control character in address", url));
  }
  // With no output buffer the call just counts the UTF-16 units. The length is passed explicitly,
  // so no terminator is counted; wstring adds its own.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, url.data(), static_cast<int>(url.size()), nullptr, 0);
  if (n <= 0) return Fail(Errorf("open {}: address is not UTF-8", url));
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), wide.data(), n);
  HINSTANCE h = ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  auto code = reinterpret_cast<INT_PTR>(h);
  // ShellExecuteW reports success as a value above 32; the HINSTANCE is not a real handle.
  if (code <= 32) return Fail(Errorf("open {}: ShellExecute failed with code {}", url, static_cast<long long>(code)));
  return {};
}

}  // namespace ql::gui
