// The adapter's commands on Linux: iproute2, found where distributions put it.
#include <unistd.h>

#include <fmt/format.h>

#include "ios/tunnel/tun_setup.h"

namespace ios::tunnel::detail {

namespace {
const std::string& ipProgram() {
  static const std::string path = [] {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (::access(p, X_OK) == 0) return std::string(p);
    return std::string("/usr/sbin/ip");
  }();
  return path;
}
}  // namespace

// The kernel replaces "%d" with the first free number, so tunnels never ask for the same name.
std::string adapterName(uint64_t) { return "tun%d"; }

std::string_view commandLabel() { return "linux cmd"; }

// nodad: the address is usable at once, not after duplicate detection on a link that has only us.
std::vector<std::string> addressCommand(const std::string& adapter, const std::string& cidr) {
  return {ipProgram(), "-6", "addr", "add", cidr, "dev", adapter, "nodad"};
}

std::vector<std::string> mtuCommand(const std::string& adapter, uint32_t mtu) {
  return {ipProgram(), "link", "set", "dev", adapter, "mtu", std::to_string(mtu), "up"};
}

}  // namespace ios::tunnel::detail
