// The user-space tunnel: the device's packet service ("CoreDeviceProxy") joined to a user-space
// IPv6/TCP stack, reached by host programs through a local TCP proxy whose clients name their
// target in a 20-byte preamble.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ios/device_entry.h"
#include "ios/tunnel/inbound.h"
#include "ios/tunnel/tunnel.h"
#include "ios/tunnel/tunnel_params.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "platform/base/signal.h"
#include "platform/net/net.h"

namespace ios::tunnel {

inline constexpr std::string_view kCoreDeviceProxyService = "com.apple.internal.devicecompute.CoreDeviceProxy";

// The local proxy's clients are a few jobs at once (an installer, a test runner): no more than
// this many are served at a time, so no local process can make it start a thread per connection.
// A newcomer beyond them takes the place of the oldest client still without its preamble, else of
// the one quiet longest that is not in use; it is refused only when every client is in use.
inline constexpr size_t kMaxProxyClients = 64;
// A client names its target at once; one that has not sent its 20-byte preamble by then is dropped.
inline constexpr std::chrono::seconds kProxyPreambleTimeout{5};
// A client that moved bytes through the tunnel this recently is in use, and never gives its place
// up: longer than a working job pauses between a request and the device's answer, short enough
// that a process holding every place must keep each one of them talking.
inline constexpr std::chrono::seconds kProxyInUse{5};

// The host end of one tunnel inside the process's one user-space stack: a network interface with
// the tunnel's address, fed by the inbound pump (only IPv6 packets addressed to that address) and
// draining into the device stream through the outbound pump.
class UserSpaceTUNInterface {
 public:
  UserSpaceTUNInterface();
  ~UserSpaceTUNInterface();
  UserSpaceTUNInterface(const UserSpaceTUNInterface&) = delete;
  UserSpaceTUNInterface& operator=(const UserSpaceTUNInterface&) = delete;

  // Builds the interface on the stream and starts both pumps. An MTU that checkTunnelMTU refuses fails.
  ql::Status Init(uint64_t mtu, std::shared_ptr<ql::net::Stream> stream, std::string_view address, int prefixLength);
  // Connects through the stack to remoteAddr (4 or 16 bytes) and remotePort, and copies bytes both
  // ways with the client until either side ends. Closes the client on return.
  ql::Status TunnelRWCThroughInterface(uint16_t localPort, std::span<const uint8_t> remoteAddr, uint16_t remotePort,
                                       std::shared_ptr<ql::net::Stream> client);
  // Ends every connection through the interface, removes it and stops the outbound pump.
  // Idempotent; never waits on the device.
  void Close();
  // Waits until both pumps have ended (after Close and the stream's close).
  void Wait();
  // Fires when the inbound pump ended: the device stream was cut or carried no packets.
  ql::Signal PumpsEnded() const;
  uint32_t nicID() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The user-space stack's live TCP connections, one line each: their send and receive sequence
// state and the segments queued to send, for a log when a transfer stops moving.
std::string stackConnectionsText();

// How often the user-space tunnel's threads handed work to one another, for the benchmark: every
// count sits beside a wait or a wake that costs far more than the relaxed add.
struct TunnelHandoffs {
  std::atomic<uint64_t> outboundWakes{0};  // the outbound pump slept and was woken
  std::atomic<uint64_t> readWakes{0};      // a stack stream's Read slept and was woken
  std::atomic<uint64_t> writeWakes{0};     // a stack stream's Write slept for room and was woken
  std::atomic<uint64_t> notifies{0};       // wakes sent to the pump or to a connection's reader or writer
  std::atomic<uint64_t> copierReads{0};    // reads by the proxy's copiers, both ways
  std::atomic<uint64_t> inboundReads{0};   // reads of the device stream by the inbound pump
};
TunnelHandoffs& tunnelHandoffs();

// An IPv6 address as text: the longest run of zero groups as "::", IPv4-mapped as ::ffff:a.b.c.d.
std::string ipText(std::span<const uint8_t, 16> address);

// The two-way copy of a proxied connection: b to a and a to b; the first copier to end closes
// both streams. The errors of both copiers joined (none when both ended cleanly).
ql::Status proxyConns(std::shared_ptr<ql::net::Stream> a, std::shared_ptr<ql::net::Stream> b);

// Opens "com.apple.internal.devicecompute.CoreDeviceProxy" as a plain byte stream whose Close
// closes the whole service connection (every tunnel route over lockdown starts here).
ql::Result<std::shared_ptr<ql::net::Stream>> openCoreDeviceProxy(const ql::Context& ctx, const ios::DeviceEntry& device);

// Opens "com.apple.internal.devicecompute.CoreDeviceProxy" and builds the tunnel on it, with its
// local proxy on 127.0.0.1:ifacePort. Every wait of the start ends with ctx; the running tunnel
// does not depend on ctx. The record's close operation ends everything it holds.
ql::Result<Tunnel> ConnectUserSpaceTunnelLockdown(const ql::Context& ctx, const ios::DeviceEntry& device,
                                                  int64_t ifacePort);
// How the local proxy starts its tasks (the accept loop, one per client): a thread each, unless a
// test plays a process that has none to give (by throwing std::system_error, as std::thread does).
// inUse replaces kProxyInUse for a test that needs a shorter or longer one.
struct proxyOptions {
  std::function<std::thread(std::function<void()>)> startTask;
  std::chrono::milliseconds inUse = kProxyInUse;
};

// The same on an already open device stream, which the tunnel owns from here on (closed also on failure).
ql::Result<Tunnel> connectToUserspaceTunnelLockdown(const ql::Context& ctx, std::shared_ptr<ql::net::Stream> stream,
                                                    int64_t ifacePort, const ios::DeviceEntry& device,
                                                    const proxyOptions& options = {});

}  // namespace ios::tunnel
