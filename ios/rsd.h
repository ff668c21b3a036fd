// Remote service discovery: the RSD connection to a device through its tunnel, the handshake that
// names the device and its service ports, and the search for the interface the device answers on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ios/device_entry.h"
#include "ios/rsd_port_provider.h"
#include "ios/xpc/connection.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace ios {

namespace rsd {
// The fixed RSD port.
inline constexpr int port = 58783;
}  // namespace rsd

struct RsdServiceEntry {
  uint32_t Port = 0;
};

struct RsdHandshakeResponse final : RsdPortProvider {
  std::string Udid;
  std::map<std::string, RsdServiceEntry, std::less<>> Services;

  // The service's port; a name the table lacks is an error.
  ql::Result<int> GetPort(std::string_view serviceName) const override;
  // The name of the service on a port, empty when none.
  std::string GetService(uint32_t port) const;
  const std::map<std::string, RsdServiceEntry, std::less<>>& GetServices() const { return Services; }
};

// Reads the handshake message from an XPC body.
ql::Result<RsdHandshakeResponse> ParseHandshake(const xpc::Dict& body);

class RsdService {
 public:
  RsdService(xpc::Connection xpc, std::string wantUdid) : xpc_(std::move(xpc)), wantUdid_(std::move(wantUdid)) {}
  RsdService(RsdService&&) noexcept = default;
  RsdService& operator=(RsdService&&) noexcept = default;

  // Reads and checks the device's handshake (sent once, right after the set-up). When the entry
  // the connection was made for names a UDID, the device must be that one.
  ql::Result<RsdHandshakeResponse> Handshake(const ql::Context& ctx);
  // Closes the HTTP/2 connection and the TCP connection under it.
  ql::Status Close();

 private:
  xpc::Connection xpc_;
  std::string wantUdid_;
};

ql::Result<RsdService> NewWithAddrPortDevice(const ql::Context& ctx, std::string_view addr, int port,
                                             const DeviceEntry& device);
ql::Result<RsdService> NewWithAddrDevice(const ql::Context& ctx, std::string_view addr, const DeviceEntry& device);

// The device's tunnel address, "fe80::…%<interface>": browses "_remoted._tcp" on every interface
// and takes the first address whose RSD handshake names the entry's UDID. Ends with the first
// result or with the context.
ql::Result<std::string> FindDeviceInterfaceAddress(const ql::Context& ctx, const DeviceEntry& device);

}  // namespace ios
