// The lockdown TUN route: the device's packet service ("CoreDeviceProxy") joined to a TUN adapter
// of the system, so the host's own IPv6 stack reaches the device. Two forwarding tasks per tunnel
// pump bare IPv6 packets between the service stream and the adapter.
#pragma once

#include <cstdint>
#include <memory>

#include "ios/device_entry.h"
#include "ios/tunnel/tunnel.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "platform/net/net.h"
#include "platform/tun/tun.h"

namespace ios::tunnel {

// Opens the service and builds the tunnel on it. ctx bounds the start (a silent device ends it);
// the running tunnel does not depend on ctx. The record's close operation ends the forwarders and
// closes the adapter and the stream; a forwarder that fails does the same and marks the record
// ended, so the manager's next pass replaces it.
ql::Result<Tunnel> ConnectTunnelLockdown(const ql::Context& ctx, const DeviceEntry& device);
// The same on an already open device stream, which the tunnel owns from here on (closed also on failure).
ql::Result<Tunnel> connectToTunnelLockdown(const ql::Context& ctx, std::shared_ptr<ql::net::Stream> stream,
                                           const DeviceEntry& device);

// Device to adapter: the stream carries IPv6 packets back to back, framed by their headers'
// payload length (at most mtu); each packet goes to the adapter in one write. Ends without an
// error when ctx ends, with an error for anything else.
ql::Status forwardTCPToInterface(const ql::Context& ctx, uint32_t mtu, ql::io::Reader& stream,
                                 ql::tun::tunWrapper& adapter);
// Adapter to device: each packet the adapter gives (cut to mtu) in one write to the stream.
ql::Status forwardTUNToDevice(const ql::Context& ctx, uint32_t mtu, ql::tun::tunWrapper& adapter,
                              ql::io::Writer& stream);

}  // namespace ios::tunnel
