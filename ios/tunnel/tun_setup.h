// The host end of a tunnel without the user-space stack: a TUN adapter of the system holding the
// tunnel's client address, whose own IPv6 stack then carries the traffic. Shared by the lockdown
// and QUIC routes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ios/tunnel/userspace_tunnel.h"
#include "platform/base/error.h"
#include "platform/tun/tun.h"

namespace ios::tunnel {

// Makes the adapter for one tunnel: a name no other tunnel of this process holds, the tunnel's
// MTU (checkTunnelMTU), the client address (IPv6 only) with prefix length 64, the link up. Failures
// close the adapter; the caller wraps them as "could not setup tunnel interface. %w".
ql::Result<std::shared_ptr<ql::tun::tunWrapper>> setupWindowsTUN(const tunnelParameters& params);

namespace detail {
// Per platform: the name to ask for (the nth adapter of the process), the label the commands
// are logged under, and the commands that give the adapter its address and its MTU.
std::string adapterName(uint64_t n);
std::string_view commandLabel();
std::vector<std::string> addressCommand(const std::string& adapter, const std::string& cidr);
std::vector<std::string> mtuCommand(const std::string& adapter, uint32_t mtu);
}  // namespace detail

}  // namespace ios::tunnel
