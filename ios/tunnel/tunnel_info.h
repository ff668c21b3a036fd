// The local tunnel-information interface: the HTTP server that publishes a manager's tunnels as
// JSON on 127.0.0.1, and the client that asks it for one device's tunnel.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "ios/tunnel/tunnel.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace ios::tunnel {

class TunnelManager;

// Largest answer TunnelInfoForDevice reads.
inline constexpr size_t kMaxTunnelInfoBody = size_t(1) << 20;

// GET http://host:port/tunnel/<udid> (the UDID percent-encoded) with a time-out of 5 seconds for
// the whole exchange, and the answer decoded as a record (which has no close operation). The
// status is not looked at: an unknown device's 404 ends in the parse error. Fails with
// "TunnelInfoForDevice: failed to get tunnel info: ..." or "...: failed to parse response: ...".
ql::Result<Tunnel> TunnelInfoForDevice(const ql::Context& ctx, std::string_view udid, std::string_view host, int port);

}  // namespace ios::tunnel
