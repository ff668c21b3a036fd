// A child for the runner's tests on Windows. "argv ARGS..." prints how CommandLineToArgvW splits
// its own command line (each argument as the hex of its UTF-8, "-" for an empty one); "mix N"
// writes N lines alternately to standard output and error; "exit N" ends with status N; "hang"
// waits for ever.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

void Put(HANDLE h, const std::string& text) {
  DWORD done = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
}

std::string Hex(const wchar_t* arg) {
  int n = WideCharToMultiByte(CP_UTF8, 0, arg, -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, arg, -1, utf8.data(), n, nullptr, nullptr);
  if (utf8.empty()) return "-";
  std::string out;
  char b[3];
  for (unsigned char c : utf8) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

}  // namespace

int wmain() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 2) return 100;
  std::wstring mode = argv[1];
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  if (mode == L"argv") {
    std::string line;
    for (int i = 2; i < argc; ++i) line += (i > 2 ? " " : "") + Hex(argv[i]);
    Put(out, line + "\n");
    return 0;
  }
  if (mode == L"mix" && argc == 3) {
    int n = _wtoi(argv[2]);
    for (int i = 0; i < n; ++i) Put(i % 2 ? err : out, (i % 2 ? "err " : "out ") + std::to_string(i) + "\n");
    return 0;
  }
  if (mode == L"exit" && argc == 3) {
    Put(out, "exiting\n");
    return _wtoi(argv[2]);
  }
  if (mode == L"hang") {
    Put(out, "ready\n");
    Sleep(INFINITE);
  }
  return 101;
}
