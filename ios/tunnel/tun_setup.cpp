/*
 * Makes the host's network adapter from the parameters the device sent, then sets its address and
 * MTU by running system commands. Both values are checked before anything is created, and once the
 * device exists, each failure closes it before returning.
 */
#include "ios/tunnel/tun_setup.h"

#include <atomic>

#include <fmt/format.h>

#include "ios/error_text.h"
#include "platform/base/console.h"
#include "platform/base/log.h"
#include "platform/net/net.h"

namespace ios::tunnel {

namespace {

// Gives each adapter in this process its own number, starting at 0; atomic, so setups on different
// threads never draw the same one.
std::atomic<uint64_t> adapters{0};

// For the log only, as the command itself runs from the vector. Nothing is quoted: {"a", "b c"}
// reads "a b c".
std::string commandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

}  // namespace

ql::Result<std::shared_ptr<ql::tun::tunWrapper>> setupWindowsTUN(const tunnelParameters& params) {
  const uint64_t mtu = params.ClientParameters.Mtu;
  if (auto st = checkTunnelMTU(mtu); !st) return ql::Fail(ql::Prefixf(std::move(st).error(), "setupTunnelInterface: "));
  // The address goes into a system command: only an IPv6 address in plain form gets there.
  const std::string& address = params.ClientParameters.Address;
  if (!ql::net::IsIPv6(address))
    return ql::Fail(ql::Errorf("setupTunnelInterface: the client address '{}' is not an IPv6 address",
                               CutForError(address)));

  auto dev = ql::tun::CreateTUNWithRequestedGUID(detail::adapterName(adapters.fetch_add(1)), std::nullopt, int(mtu));
  if (!dev) {
    ql::Printf("Error creating TUN device: {}\n", dev.error().Message());
    return ql::Fail(std::move(dev).error());
  }
  auto fail = [&](ql::Error err) -> ql::Result<std::shared_ptr<ql::tun::tunWrapper>> {
    (void)(*dev)->Close();
    return ql::Fail(std::move(err));
  };
  auto name = (*dev)->Name();
  if (!name) return fail(ql::Prefixf(std::move(name).error(), "setupTunnelInterface: failed to get interface name: "));

  // A /64 prefix is added to the bare address, so "fd00::1" becomes "fd00::1/64". The name is read
  // back from the device, not assumed to be the one requested.
  const auto addressCmd = detail::addressCommand(*name, fmt::format("{}/{}", address, 64));
  if (auto st = ql::tun::runCmd(addressCmd); !st)
    return fail(ql::Prefixf(std::move(st).error(), "setupTunnelInterface: failed to set IP address for interface: "));
  ql::log::Info(detail::commandLabel());
  ql::log::Info(commandLine(addressCmd));
  const auto mtuCmd = detail::mtuCommand(*name, uint32_t(mtu));
  if (auto st = ql::tun::runCmd(mtuCmd); !st)
    return fail(ql::Prefixf(std::move(st).error(), "setupTunnelInterface: failed to set MTU for interface: "));
  ql::log::Info(detail::commandLabel());
  ql::log::Info(commandLine(mtuCmd));

  auto wrapper = ql::tun::initTUNwrapper(*dev);
  if (!wrapper) return fail(std::move(wrapper).error());
  return *wrapper;
}

}  // namespace ios::tunnel
