// Reaching a device's services through its tunnel (iOS 17 and later): the TCP dial (directly
// over IPv6, or through the user-space tunnel's local proxy with its preamble), the three ways to
// connect to a named service, the one helper that picks the tunnel or the usbmux route, and where
// the local tunnel-information interface is.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ios/device_connection.h"
#include "ios/device_entry.h"
#include "ios/xpc/connection.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/net/net.h"

namespace ios {

inline constexpr int defaultHttpApiPort = 60105;

// The first 20 bytes on a connection to the user-space tunnel's proxy: the target address in its
// 16-byte IPv6 form (IPv4 as ::ffff:a.b.c.d), then the target port as a u32 little-endian.
struct UserspaceTUNPreamble {
  std::array<uint8_t, 16> Address{};
  uint32_t Port = 0;

  // Fails for text that is not an IP address (a zone suffix included).
  static ql::Result<UserspaceTUNPreamble> For(std::string_view ip, uint32_t port);
  std::array<uint8_t, 4> PortBytes() const;
  std::array<uint8_t, 20> Bytes() const;
};

// A TCP connection to a device port through the tunnel, with keep-alive every second: directly to
// "[remoteIp]:port" (the address may carry a zone, fe80::1%eth0), or through the user-space proxy
// at device.UserspaceTUNHost:UserspaceTUNPort, which first receives the preamble.
ql::Result<std::unique_ptr<ql::net::Socket>> ConnectTUNDevice(const ql::Context& ctx, std::string_view remoteIp,
                                                             int port, const DeviceEntry& device);

// A plain byte stream to the named service.
ql::Result<std::unique_ptr<DeviceConnectionInterface>> ConnectToServiceTunnelIface(const ql::Context& ctx,
                                                                                   const DeviceEntry& device,
                                                                                   std::string_view serviceName);
// A byte stream to a lockdown-style service through its shim, after the RSD check-in.
ql::Result<std::unique_ptr<DeviceConnectionInterface>> ConnectToShimService(const ql::Context& ctx,
                                                                            const DeviceEntry& device,
                                                                            std::string_view service);
// An XPC connection (HTTP/2 and the set-up) to the named service.
ql::Result<xpc::Connection> ConnectToXpcServiceTunnelIface(const ql::Context& ctx, const DeviceEntry& device,
                                                           std::string_view serviceName);

// The check-in a shim service expects: the request, then two messages read and dropped.
ql::Status RsdCheckin(const ql::Context& ctx, std::shared_ptr<ql::net::Stream> stream);

// A service reachable both ways names its two services once.
struct ServiceNames {
  std::string_view Lockdown;  // started through lockdown over usbmux
  std::string_view Shim;      // its shim through the tunnel
};
// The shim through the tunnel when the entry has a service-discovery provider, else usbmux and
// lockdown (with TLS when the service start asks for it).
ql::Result<std::unique_ptr<DeviceConnectionInterface>> ConnectToDeviceService(const ql::Context& ctx,
                                                                              const DeviceEntry& device,
                                                                              const ServiceNames& names);

// TETHERKIT_AGENT_PORT as a decimal number, else 60105.
int HttpApiPort();
// TETHERKIT_AGENT_HOST, else "127.0.0.1".
std::string HttpApiHost();

}  // namespace ios
