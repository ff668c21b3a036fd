#include <windows.h>

#include <stdlib.h>

#include "platform/locale/locale.h"

namespace ql::locale {

std::string UserLocaleName() {
  // Looked up by name at the call, so no import-table entry is needed.
  using Fn = int(WINAPI*)(LPWSTR, int);
  HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
  if (!k32) return "";
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(k32, "GetUserDefaultLocaleName")));
  if (!fn) return "";
  wchar_t buf[LOCALE_NAME_MAX_LENGTH] = {};
  fn(buf, LOCALE_NAME_MAX_LENGTH);
  buf[LOCALE_NAME_MAX_LENGTH - 1] = 0;
  std::string out;
  for (const wchar_t* p = buf; *p; p++) {
    // Locale names are ASCII ("zh-CN"); anything else is not a name.
    if (*p > 0x7F) return "";
    out.push_back(static_cast<char>(*p));
  }
  return NormalizeLocaleName(out);
}

bool SetEnv(const char* name, const std::string& value) {
  // The C runtime's copy, which getenv reads.
  return _putenv_s(name, value.c_str()) == 0;
}

std::vector<std::string> ChineseFontCandidates() {
  const char* dir = "C:\\Windows\\Fonts\\";
  std::vector<std::string> out;
  for (const char* f : {"simhei.ttf", "simkai.ttf", "simfang.ttf", "STKAITI.TTF", "STXIHEI.TTF", "STSONG.TTF"}) {
    out.push_back(std::string(dir) + f);
  }
  return out;
}

}  // namespace ql::locale
