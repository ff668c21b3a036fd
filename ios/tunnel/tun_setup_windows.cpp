// The adapter's commands on Windows: the system network shell from the system folder.
#include <windows.h>

#include <fmt/format.h>

#include "ios/tunnel/tun_setup.h"
#include "platform/base/utf16.h"

namespace ios::tunnel::detail {

namespace {
std::string netshProgram() {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "C:\\Windows\\System32\\netsh.exe";
  return ql::Narrow(std::wstring_view(dir, n)) + "\\netsh.exe";
}
}  // namespace

// Wintun adapters are named by us: one number per tunnel of the process.
std::string adapterName(uint64_t n) { return fmt::format("tun{}", n); }

std::string_view commandLabel() { return "windows cmd"; }

std::vector<std::string> addressCommand(const std::string& adapter, const std::string& cidr) {
  return {netshProgram(), "interface", "ipv6", "set", "address", adapter, cidr};
}

std::vector<std::string> mtuCommand(const std::string& adapter, uint32_t mtu) {
  return {netshProgram(), "interface", "ipv6", "set", "subinterface", adapter, fmt::format("mtu={}", mtu),
          "store=active"};
}

}  // namespace ios::tunnel::detail
