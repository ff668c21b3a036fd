// The tunnel parameter exchange that every tunnel route starts with: the host asks in one
// "CDTunnel" frame, the device answers with its address, its service port and the host's address
// and MTU inside the tunnel.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ios/device_entry.h"
#include "ios/tunnel/tunnel.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/net/net.h"

namespace ios::tunnel {

struct tunnelClientParameters {
  std::string Address;  // the host's IPv6 address inside the tunnel
  std::string Netmask;
  uint64_t Mtu = 0;
};

// The device's answer to the parameter exchange.
struct tunnelParameters {
  std::string ServerAddress;  // the device's IPv6 address inside the tunnel
  uint64_t ServerRSDPort = 0;
  tunnelClientParameters ClientParameters;
};

// The request frame: "CDTunnel", 0x00, the body length, {"mtu":1280,"type":"clientHandshakeRequest"}.
std::vector<uint8_t> tunnelParametersRequest();
// The reply's JSON body, keys matched without regard to case; error texts are cut short.
ql::Result<tunnelParameters> decodeTunnelParameters(std::span<const uint8_t> body);
// One request frame out, one reply frame in. The stream is shut when ctx ends first.
ql::Result<tunnelParameters> exchangeCoreTunnelParameters(const ql::Context& ctx, ql::net::Stream& stream);
// The reply's device address is where every client of the tunnel connects: it must be IPv6.
ql::Status checkServerAddress(const tunnelParameters& params);
// The reply's MTU, as every route takes it: IPv6 needs links of 1280 bytes at least (below that
// segments leave as fragments, or not at all), and no IPv6 length says more than 65535.
inline constexpr uint64_t kMinTunnelMTU = 1280;
ql::Status checkTunnelMTU(uint64_t mtu);
// The record of a tunnel started from these parameters: not a user-space one, no closer, no end.
Tunnel tunnelRecord(const tunnelParameters& params, const ios::DeviceEntry& device);

}  // namespace ios::tunnel
