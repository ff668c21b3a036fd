// The user-space route: the device's packet service joined to the user-space stack, with its
// local proxy.
#include "ios/tunnel/userspace_tunnel.h"

#include <fmt/format.h>

#include "ios/lockdown.h"
#include "ios/tunnel/userspace_proxy.h"
#include "platform/base/log.h"

namespace ios::tunnel {

// Works in stages: parameter exchange, interface with its pumps, listener, proxy, then the record.
// Before the interface exists a failure closes the stream directly; from then on each error leaves
// through fail, so no failure path leaves the stream open.
ql::Result<Tunnel> connectToUserspaceTunnelLockdown(const ql::Context& ctx, std::shared_ptr<ql::net::Stream> stream,
                                                    int64_t ifacePort, const ios::DeviceEntry& device,
                                                    const proxyOptions& options) {
  auto params = exchangeCoreTunnelParameters(ctx, *stream);
  if (!params) {
    (void)stream->Close();
    return ql::Fail(ql::Prefixf(std::move(params).error(), "could not exchange tunnel parameters. "));
  }
  auto iface = std::make_shared<UserSpaceTUNInterface>();
  // The order matters: Wait returns only when both pumps have ended, and the inbound one needs the
  // stream closed first. This also runs when the server address is refused, before Init was
  // called, so Close and Wait must accept an interface that was never set up.
  auto fail = [&](ql::Error err) -> ql::Result<Tunnel> {
    iface->Close();
    (void)stream->Close();
    iface->Wait();
    return ql::Fail(std::move(err));
  };
  // The device's own address goes into every preamble.
  if (auto st = checkServerAddress(*params); !st)
    return fail(ql::Prefixf(std::move(st).error(), "could not setup tunnel interface. "));
  if (auto st = iface->Init(params->ClientParameters.Mtu, stream, params->ClientParameters.Address, 64); !st)
    return fail(ql::Prefixf(std::move(st).error(), "could not setup tunnel interface. "));
  // Checked on the full int64_t: 65536 is refused here, while 0 passes and lets the system pick a
  // free port.
  if (ifacePort < 0 || ifacePort > 65535)
    return fail(ql::Prefixf(ql::Errorf("proxy port {} is outside 0..65535", ifacePort), "could not setup listener. "));
  auto listener = ql::net::Listen("tcp", fmt::format("127.0.0.1:{}", ifacePort));
  if (!listener) return fail(ql::Prefixf(std::move(listener).error(), "could not setup listener. "));
  // Read before the listener is moved into the proxy on the next line. With ifacePort 0 only the
  // listener knows the real port, so the record carries this value and not ifacePort.
  const uint16_t port = (*listener)->Port();
  auto started = NewProxyServer(iface, std::move(*listener), options);
  if (!started) return fail(ql::Prefixf(std::move(started).error(), "could not setup listener. "));
  std::shared_ptr<ProxyServer> proxy = std::move(*started);

  Tunnel t = tunnelRecord(*params, device);
  t.UserspaceTUN = true;
  t.UserspaceTUNPort = port;
  // A cut device stream or a proxy that stopped on its own: the manager then replaces the tunnel.
  t.SetEnded(proxy->Ended());
  // The captured shared pointers keep interface, stream and proxy alive as long as the record
  // holds its closer. Wait comes last, after everything the pumps depend on is closed. Both close
  // results are kept until then, so a failing stream close does not skip the proxy.
  t.SetCloser([iface, stream, proxy]() -> ql::Status {
    iface->Close();
    ql::Status streamClosed = stream->Close();
    ql::Status listenerClosed = proxy->Close();
    iface->Wait();
    std::vector<ql::Error> errs;
    if (!streamClosed) errs.push_back(std::move(streamClosed).error());
    if (!listenerClosed) errs.push_back(std::move(listenerClosed).error());
    if (errs.empty()) return {};
    return ql::Fail(ql::Error::Join(std::move(errs)));
  });
  return t;
}

ql::Result<std::shared_ptr<ql::net::Stream>> openCoreDeviceProxy(const ql::Context& ctx, const ios::DeviceEntry& device) {
  auto conn = TRY(ios::ConnectToService(ctx, device, kCoreDeviceProxyService));
  ql::log::structured::Info("connect to lockdown tunnel endpoint on device");
  // The layered stream closes the TLS layer (if any) and the socket beneath.
  std::shared_ptr<ql::net::Stream> stream = conn->Reader();
  std::shared_ptr<DeviceConnectionInterface> owner = std::move(conn);
  // Joins two lifetimes: bytes go through the layered stream s, while Close goes to the connection
  // o that s came from. Holding o keeps the connection alive for as long as anybody holds the
  // stream.
  struct owned final : ql::net::Stream {
    owned(std::shared_ptr<ql::net::Stream> s, std::shared_ptr<DeviceConnectionInterface> o)
        : s(std::move(s)), o(std::move(o)) {}
    ql::Result<size_t> Read(std::span<uint8_t> buf) override { return s->Read(buf); }
    ql::Result<size_t> Write(std::span<const uint8_t> buf) override { return s->Write(buf); }
    ql::Status Close() override { return o->Close(); }
    ql::Status Shutdown(ql::net::ShutdownHow how) override { return s->Shutdown(how); }
    std::shared_ptr<ql::net::Stream> s;
    std::shared_ptr<DeviceConnectionInterface> o;
  };
  return std::shared_ptr<ql::net::Stream>(std::make_shared<owned>(stream, owner));
}

ql::Result<Tunnel> ConnectUserSpaceTunnelLockdown(const ql::Context& ctx, const ios::DeviceEntry& device,
                                                  int64_t ifacePort) {
  auto stream = TRY(openCoreDeviceProxy(ctx, device));
  return connectToUserspaceTunnelLockdown(ctx, std::move(stream), ifacePort, device);
}

}  // namespace ios::tunnel
