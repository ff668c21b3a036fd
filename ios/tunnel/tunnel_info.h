// The local tunnel-information interface: the HTTP server that publishes a manager's tunnels as
// JSON on 127.0.0.1, and the client that asks it for one device's tunnel.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "ios/tunnel/tunnel.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace ios::tunnel {

class TunnelManager;

// The tunnel-information server, listening on 127.0.0.1 only (socket option SO_REUSEADDR alone,
// so a port another server holds fails instead of being shared). Routes: "/health", "/ready",
// "/shutdown", "/tunnels", "/tunnel/<udid>" (GET, DELETE); requests a browser marks as cross-site
// and requests whose Host is not a loopback name are refused with 403. A request is read whole
// before it is routed, within 2 seconds of its first byte: a head (request line and headers) over
// 16 KiB is refused with 431, a body over 4 KiB (no route reads one) or of no announced length
// with 413, and the connection then ends unread. At most 64 connections are served at once; a
// newcomer beyond them takes the place of the longest idle one, and a connection idle for 2
// seconds ends.
class TunnelInfoServer {
 public:
  struct Options {
    // Run one second after the first "/shutdown" answer; default: flush the logs, _Exit(0).
    std::function<void()> exitProcess;
  };

  // Binds the port (0: any free one). Fails with "ServeTunnelInfo: failed to start http server: ...".
  static ql::Result<std::unique_ptr<TunnelInfoServer>> Listen(std::shared_ptr<TunnelManager> manager, int port,
                                                              Options options = {});
  ~TunnelInfoServer();
  TunnelInfoServer(const TunnelInfoServer&) = delete;
  TunnelInfoServer& operator=(const TunnelInfoServer&) = delete;

  int Port() const;
  // Serves until Stop (then no error) or until the server fails.
  ql::Status Serve();
  // Ends Serve from any thread; idempotent.
  void Stop();

  struct Impl;

 private:
  explicit TunnelInfoServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Listen and Serve on 127.0.0.1:port: blocks, returns only when the server fails.
ql::Status ServeTunnelInfo(std::shared_ptr<TunnelManager> manager, int port);

// Largest answer TunnelInfoForDevice reads.
inline constexpr size_t kMaxTunnelInfoBody = size_t(1) << 20;

// The interface has no tunnel for the device: one below iOS 17, or one whose tunnel is not up yet.
// Not a failure; callers tell it apart with Is().
const ql::Error& ErrNoTunnel();

// GET http://host:port/tunnel/<udid> (the UDID percent-encoded) with a time-out of 5 seconds for
// the whole exchange, and a 200's body decoded as a record (which has no close operation). The
// route's 404 with an empty text fails with "TunnelInfoForDevice: no tunnel for this device"
// (ErrNoTunnel); any other status with "TunnelInfoForDevice: failed to get tunnel info: status
// <code>: <its text, quoted and cut short>"; a body that is no record with "...: failed to parse
// response: ..."; no answer with "...: failed to get tunnel info: ...".
ql::Result<Tunnel> TunnelInfoForDevice(const ql::Context& ctx, std::string_view udid, std::string_view host, int port);

}  // namespace ios::tunnel
