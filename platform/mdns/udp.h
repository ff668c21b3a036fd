// The one socket a browser needs: IPv6 UDP on an ephemeral port, multicast out of one interface.
// Internal to the module; bodies in udp_posix.cpp and udp_windows.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace ql::mdns::detail {

class UdpSocket {
 public:
  static Result<std::unique_ptr<UdpSocket>> Open(uint32_t ifIndex);
  virtual ~UdpSocket() = default;
  // One datagram to [ff02::fb%if]:5353.
  virtual Status SendToGroup(std::span<const uint8_t> data) = 0;
  // One datagram that arrived on the interface, 0 when none came within `wait`; the context's
  // error once ctx ends.
  virtual Result<size_t> Receive(const Context& ctx, std::span<uint8_t> buf, std::chrono::milliseconds wait) = 0;
};

}  // namespace ql::mdns::detail
