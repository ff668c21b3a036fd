/*
 * Dials a port on the device and layers on it what the wanted service needs. ConnectTUNDevice
 * picks the route: straight over IPv6, or through the local proxy, which is first told the target
 * in a preamble. The named-service functions share one path: check that the entry has a
 * service-discovery provider, ask it for the port, dial, then wrap the socket. They differ in the
 * last step, which is nothing more for a plain stream, RsdCheckin for a shim and HTTP/2 for XPC.
 * The agent's port and host come from the environment, with built-in defaults.
 */
#include "ios/tunnel_connect.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "ios/error_text.h"
#include "ios/http/http.h"
#include "ios/lockdown.h"
#include "ios/plist_codec.h"
#include "ios/remotexpc.h"
#include "platform/plist/mapping.h"

namespace ios {

namespace {

// The member initialisers are the whole request: RsdCheckin sends a default-constructed value.
struct rsdCheckinRequest {
  std::string Label = "tetherkit";
  std::string ProtocolVersion = "2";
  std::string Request = "RSDCheckin";
};
QL_RECORD(rsdCheckinRequest, Label, ProtocolVersion, Request)

ql::Status keepAlive(ql::net::Socket& s) {
  // Both dial routes call this, so its error texts name ConnectUserSpaceTunnel on the direct route
  // as well.
  TRY_WRAP(ql::net::SetKeepAlive(s, true), "ConnectUserSpaceTunnel: failed to set keepalive");
  if (auto st = ql::net::SetKeepAlivePeriod(s, std::chrono::seconds(1)); !st)
    return ql::Fail(ql::Wrap(st.error(), "ConnectUserSpaceTunnel: failed to set keepalive period"));
  return {};
}

// The brackets keep the colons of the IPv6 address apart from the one before the port:
// fe80::1%eth0 and port 1234 become [fe80::1%eth0]:1234.
ql::Result<std::unique_ptr<ql::net::Socket>> connectDirect(const ql::Context& ctx, std::string_view remoteIp, int port) {
  auto addr = TRY_WRAP(ql::net::ResolveTcpAddr("tcp6", fmt::format("[{}]:{}", remoteIp, port)),
                       "ConnectToHttp2WithAddr: failed to resolve address");
  auto conn = TRY_WRAP(ql::net::DialTcp(ctx, addr), "ConnectToHttp2WithAddr: failed to dial");
  TRY(keepAlive(*conn));
  return conn;
}

// Checks port and address first, then dials the proxy and writes the 20 bytes that name the
// target. Nothing is read back, so a target the proxy cannot reach shows only when the caller uses
// the returned socket.
ql::Result<std::unique_ptr<ql::net::Socket>> connectUserSpaceTunnel(const ql::Context& ctx, std::string_view remoteIp,
                                                                   int port, const DeviceEntry& device) {
  // The proxy reads 16 address bytes whatever comes: an address that does not parse never reaches
  // the dial.
  if (port < 0 || port > 65535)
    return ql::Fail(ql::Errorf("ConnectUserSpaceTunnel: invalid target port {}", port));
  // The range check above makes this cast exact; a negative port would otherwise turn into a huge
  // unsigned one.
  auto preamble = UserspaceTUNPreamble::For(remoteIp, uint32_t(port));
  if (!preamble) return ql::Fail(preamble.error());
  std::string proxy = fmt::format("{}:{}", device.UserspaceTUNHost, device.UserspaceTUNPort);
  auto addr = TRY_WRAP(ql::net::ResolveTcpAddr("tcp4", proxy), "ConnectUserSpaceTunnel: failed to dial");
  auto conn = TRY_WRAP(ql::net::DialTcp(ctx, addr), "ConnectUserSpaceTunnel: failed to dial");
  TRY(keepAlive(*conn));
  // WriteAll takes no context, so the binding is what ties the two writes to ctx, and their errors
  // pass through it.
  ql::net::ContextBinding binding(ctx, *conn);
  std::vector<ql::Error> errs;
  auto address = preamble->Address;
  auto portBytes = preamble->PortBytes();
  if (auto st = conn->WriteAll(address); !st) errs.push_back(binding.Err(st.error()));
  // Tried even when the address write failed, and either failure fails the call, so a caller never
  // receives a socket whose preamble was not written in full.
  if (auto st = conn->WriteAll(portBytes); !st) errs.push_back(binding.Err(st.error()));
  if (!errs.empty()) return ql::Fail(ql::Error::Join(std::move(errs)));
  return conn;
}

// Has to run before a caller touches device.Rsd, which the connect functions dereference for the
// port. Only the provider is tested, not the address; text is the complete error message.
ql::Status missingTunnel(const DeviceEntry& device, std::string text) {
  if (device.Rsd) return {};
  return ql::Fail(ql::Error(std::move(text)));
}

}  // namespace

ql::Result<UserspaceTUNPreamble> UserspaceTUNPreamble::For(std::string_view ip, uint32_t port) {
  auto a = ql::net::ParseIP(ip);
  if (!a) return ql::Fail(ql::Errorf("ConnectUserSpaceTunnel: target address '{}' is not an IP address", CutForError(std::string(ip))));
  return UserspaceTUNPreamble{*a, port};
}

// Lowest byte first, whatever the host's byte order: port 62078 is 0xF27E and gives 7E F2 00 00.
std::array<uint8_t, 4> UserspaceTUNPreamble::PortBytes() const {
  return {uint8_t(Port), uint8_t(Port >> 8), uint8_t(Port >> 16), uint8_t(Port >> 24)};
}

// Address in bytes 0 to 15, port in 16 to 19. connectUserSpaceTunnel sends the same two parts one
// after the other, so a change of layout has to be made in both places.
std::array<uint8_t, 20> UserspaceTUNPreamble::Bytes() const {
  std::array<uint8_t, 20> out{};
  std::copy(Address.begin(), Address.end(), out.begin());
  auto p = PortBytes();
  std::copy(p.begin(), p.end(), out.begin() + 16);
  return out;
}

// The flag on the entry decides alone. An address with a zone works only on the direct route,
// because the preamble has no room for one and For refuses it.
ql::Result<std::unique_ptr<ql::net::Socket>> ConnectTUNDevice(const ql::Context& ctx, std::string_view remoteIp,
                                                             int port, const DeviceEntry& device) {
  if (device.UserspaceTUN) return connectUserSpaceTunnel(ctx, remoteIp, port, device);
  return connectDirect(ctx, remoteIp, port);
}

// Both replies have to be taken off the stream, or the caller would read them as the service's
// first data. A failed send or read fails the check-in; what the replies contain is not looked at.
ql::Status RsdCheckin(const ql::Context& ctx, std::shared_ptr<ql::net::Stream> stream) {
  PlistCodecReadWriter rw(stream, stream);
  TRY_WRAP(rw.Write(ctx, rsdCheckinRequest{}), "RsdCheckin: failed to send checkin request");
  ql::plist::Dict response;
  TRY_WRAP(rw.Read(ctx, response), "RsdCheckin: failed to read checkin response");
  ql::plist::Dict started;
  TRY_WRAP(rw.Read(ctx, started), "RsdCheckin: failed to read start service message");
  return {};
}

ql::Result<std::unique_ptr<DeviceConnectionInterface>> ConnectToServiceTunnelIface(const ql::Context& ctx,
                                                                                   const DeviceEntry& device,
                                                                                   std::string_view serviceName) {
  TRY(missingTunnel(device, fmt::format("ConnectToServiceTunnelIface: Cannot connect to {}, missing tunnel address and "
                                        "RSD port",
                                        serviceName)));
  int port = TRY(device.Rsd->GetPort(serviceName));
  auto conn = TRY_WRAP(ConnectTUNDevice(ctx, device.Address, port, device),
                       "ConnectToServiceTunnelIface: failed to connect to tunnel");
  return std::unique_ptr<DeviceConnectionInterface>(
      NewDeviceConnectionWithRWC(std::shared_ptr<ql::net::Stream>(std::move(conn))));
}

// Like ConnectToServiceTunnelIface, but the connection is handed out only after the check-in has
// consumed its two replies. If the check-in fails, the socket is closed here, since the caller
// gets nothing it could close.
ql::Result<std::unique_ptr<DeviceConnectionInterface>> ConnectToShimService(const ql::Context& ctx,
                                                                            const DeviceEntry& device,
                                                                            std::string_view service) {
  TRY(missingTunnel(device, fmt::format("ConnectToShimService: Cannot connect to {}, missing tunnel address and RSD "
                                        "port.  To start the tunnel, run `tetherkit tunnel start`",
                                        service)));
  int port = TRY(device.Rsd->GetPort(service));
  std::shared_ptr<ql::net::Stream> conn = TRY(ConnectTUNDevice(ctx, device.Address, port, device));
  if (auto st = RsdCheckin(ctx, conn); !st) {
    (void)conn->Close();
    return ql::Fail(st.error());
  }
  return std::unique_ptr<DeviceConnectionInterface>(NewDeviceConnectionWithRWC(std::move(conn)));
}

// The socket is moved into the HTTP/2 connection and that into the XPC connection, so the caller
// holds one object that owns the layers beneath it.
ql::Result<xpc::Connection> ConnectToXpcServiceTunnelIface(const ql::Context& ctx, const DeviceEntry& device,
                                                           std::string_view serviceName) {
  TRY(missingTunnel(device, fmt::format("ConnectToXpcServiceTunnelIface: Cannot connect to {}, missing tunnel address "
                                        "and RSD port. To start the tunnel, run `tetherkit tunnel start`",
                                        serviceName)));
  int port = TRY(device.Rsd->GetPort(serviceName));
  auto conn = TRY_WRAP(ConnectTUNDevice(ctx, device.Address, port, device), "ConnectToHttp2: failed to dial");
  auto h = TRY_WRAP(http::NewHttpConnection(ctx, std::shared_ptr<ql::net::Stream>(std::move(conn))),
                    "ConnectToXpcServiceTunnelIface: failed to connect to http2");
  return CreateXpcConnection(ctx, std::move(h));
}

// Only the name for the chosen route is used, so a caller has to fill in both fields of names.
ql::Result<std::unique_ptr<DeviceConnectionInterface>> ConnectToDeviceService(const ql::Context& ctx,
                                                                              const DeviceEntry& device,
                                                                              const ServiceNames& names) {
  if (device.SupportsRsd()) return ConnectToShimService(ctx, device, names.Shim);
  return ConnectToService(ctx, device, names.Lockdown);
}

int HttpApiPort() {
  const char* v = std::getenv("TETHERKIT_AGENT_PORT");
  if (v == nullptr || *v == '\0') return defaultHttpApiPort;
  char* end = nullptr;
  errno = 0;
  // strtol reports overflow only through errno, hence the reset before it. The whole text must be
  // a number: "60200" gives 60200, while "60200x" stops at the x and gives the default. The INT32
  // bounds matter where long has 64 bits, ERANGE where it has 32.
  long n = std::strtol(v, &end, 10);
  if (end == v || *end != '\0' || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return defaultHttpApiPort;
  return int(n);
}

std::string HttpApiHost() {
  const char* v = std::getenv("TETHERKIT_AGENT_HOST");
  // A variable that is set but empty counts as unset, as in HttpApiPort.
  if (v == nullptr || *v == '\0') return "127.0.0.1";
  return v;
}

}  // namespace ios
