// A stand-in netsh for the device's tests: appends its arguments (as CommandLineToArgvW splits
// them, joined by "|") as one line to <program>.log; when <program>.fail holds a text, an argument
// containing it makes the call fail the way netsh does: a message on standard error, status 1.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string Utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

int wmain() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return 2;
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::string base = Utf8(std::wstring(self, n).c_str());
  std::string line, refused;
  std::string trigger;
  {
    std::ifstream f(base + ".fail");
    std::getline(f, trigger);
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = Utf8(argv[i]);
    if (!trigger.empty() && refused.empty() && a.find(trigger) != std::string::npos) refused = a;
    line += (i > 1 ? "|" : "") + a;
  }
  std::ofstream(base + ".log", std::ios::app) << line << "\n";
  if (!refused.empty()) {
    std::string msg = "The parameter is incorrect: " + refused + "\r\n";
    DWORD done = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), msg.data(), static_cast<DWORD>(msg.size()), &done, nullptr);
    return 1;
  }
  return 0;
}
