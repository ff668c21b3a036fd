// The local proxy of a user-space tunnel: host programs connect to its port, name their target
// on the device in a 20-byte preamble, and are joined to a connection through the stack.
#pragma once

#include <memory>

#include "ios/tunnel/userspace_tunnel.h"
#include "platform/base/error.h"
#include "platform/base/signal.h"
#include "platform/net/net.h"

namespace ios::tunnel {

class ProxyServer {
 public:
  virtual ~ProxyServer() = default;
  // Fires when the tunnel stops carrying traffic: its pumps ended or its accept loop did.
  virtual ql::Signal Ended() const = 0;
  // Ends the accept loop and every client; waits for their tasks, which never wait on a peer
  // once their sockets are shut.
  virtual ql::Status Close() = 0;
};

// Starts the accept loop on listener; every client is served through iface.
ql::Result<std::shared_ptr<ProxyServer>> NewProxyServer(std::shared_ptr<UserSpaceTUNInterface> iface,
                                                        std::unique_ptr<ql::net::Listener> listener,
                                                        proxyOptions options);

}  // namespace ios::tunnel
