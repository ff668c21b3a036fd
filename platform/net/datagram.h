// A connected UDP socket with a wake-up, for one I/O loop that must wait on the network and on
// work queued by other threads at once (the QUIC client). Sends never wait and never raise
// SIGPIPE; the descriptor is close-on-exec (not inheritable on Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/base/error.h"

struct sockaddr;

namespace ql::net {

class DatagramSocket {
 public:
  // Resolves "host:port" ("[v6]:port") and connects a UDP socket to it. Errors name the address.
  static Result<std::unique_ptr<DatagramSocket>> Dial(std::string_view address);
  ~DatagramSocket();
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  // Sends one datagram without waiting; a full buffer or an unreachable peer is a lost datagram,
  // which is the protocol's to handle, so the outcome is only reported.
  Status Send(std::span<const uint8_t> datagram);
  // One waiting datagram into buf (cut to its size), or nullopt when none is waiting. An error
  // report of the network (port unreachable) counts as none.
  Result<std::optional<size_t>> TryReceive(std::span<uint8_t> buf);

  struct Ready {
    bool readable = false;  // a datagram (or an error report) is waiting
    bool woken = false;     // Wake() was called since the last Wait
  };
  // Waits until a datagram is waiting, Wake() is called, or timeoutMs passes (negative: no limit).
  // Clears the wake-up it reports.
  Result<Ready> Wait(int timeoutMs);
  // From any thread; wakes the current or the next Wait.
  void Wake();

  // The socket's own and its peer's address, as the system gives them.
  const sockaddr* LocalAddress() const;
  uint32_t LocalAddressLength() const;
  const sockaddr* RemoteAddress() const;
  uint32_t RemoteAddressLength() const;

  struct Impl;

 private:
  explicit DatagramSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ql::net
