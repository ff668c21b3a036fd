#include <windows.h>

#include <string>

#include "src/ui/lang.h"

namespace ui {

// GetUserDefaultLocaleName is looked up by name at the time of the call, so no import-table entry
// ties the program to a kernel32 that has it. A failed call leaves the buffer empty: English.
int32_t detectSystemLang() {
  constexpr int kMaxLocaleName = 85;
  wchar_t buf[kMaxLocaleName] = {};
  HMODULE kernel = LoadLibraryW(L"kernel32.dll");
  if (kernel != nullptr) {
    using Fn = int(WINAPI*)(wchar_t*, int);
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetUserDefaultLocaleName")));
    if (fn != nullptr) fn(buf, kMaxLocaleName);
  }
  buf[kMaxLocaleName - 1] = L'\0';
  std::string name;
  for (const wchar_t* p = buf; *p != L'\0'; ++p) {
    // Locale names are ASCII; anything else cannot start "zh" and is kept as a placeholder.
    name.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
  }
  return langFromLocaleName(name);
}

}  // namespace ui
