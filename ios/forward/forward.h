// Local port forwarding: a TCP port on 127.0.0.1 whose every client gets its own usbmux
// connection to a device port, with the bytes copied both ways until either side ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "ios/device_entry.h"
#include "platform/base/error.h"
#include "platform/base/signal.h"
#include "platform/net/net.h"

namespace ios::forward {

// A running forwarder. Close (or destruction) stops accepting; forwarded connections already
// running go on until one of their sides ends.
class ConnListener {
 public:
  struct State;
  explicit ConnListener(std::shared_ptr<State> state);
  ~ConnListener();
  ConnListener(const ConnListener&) = delete;
  ConnListener& operator=(const ConnListener&) = delete;

  // Raises quit, closes the listener and waits for the accept task (which ends at once). A
  // second Close does nothing and succeeds.
  ql::Status Close();
  uint16_t Port() const;

 private:
  std::shared_ptr<State> state_;
};

// Listens on 127.0.0.1:hostPort and forwards every client to phonePort of the device.
ql::Result<std::unique_ptr<ConnListener>> Forward(const DeviceEntry& device, uint16_t hostPort, uint16_t phonePort);

// Proxies one accepted client to the device port over a fresh daemon connection, until either
// side ends; both connections are closed on return. Errors are what went wrong setting it up.
ql::Status StartNewProxyConnection(std::unique_ptr<ql::net::Socket> clientConn, int64_t deviceId, uint16_t phonePort);

// How long a proxy waits for the daemon to connect it to the device port.
inline constexpr std::chrono::seconds kConnectTimeout{30};

// Once one side of a pair has ended, the pair ends when a write to the other side has been stuck
// for this long without moving a byte (the bytes still on their way could never be delivered).
inline constexpr std::chrono::milliseconds kEndGrace{400};

// The accept loop's pause after a failed accept: it doubles from the first to the last value
// and starts again after a success, so an error that persists (no descriptors left) does not
// spin a core.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{5};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

namespace internal {
// The accept loop over any accept function; ends once `quit` has fired and an accept failed.
// `serve` gets each accepted client. Visible for tests.
void connectionAccept(const std::function<ql::Result<std::unique_ptr<ql::net::Socket>>()>& accept,
                      const ql::Signal& quit, uint16_t phonePort,
                      const std::function<void(std::unique_ptr<ql::net::Socket>)>& serve);
// Waits until no proxy task of the process runs (true) or the time is up (false), and joins the
// finished ones. For tests.
bool WaitForProxies(std::chrono::milliseconds timeout);
}  // namespace internal

}  // namespace ios::forward
