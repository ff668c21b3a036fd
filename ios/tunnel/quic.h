// A QUIC client connection with unreliable datagrams and bidirectional streams. One I/O thread
// owns each connection (its UDP socket, its QUIC and TLS state); every other thread talks to it
// through queues, so any method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/signal.h"
#include "platform/net/net.h"

namespace ios::tunnel::quic {

// What the client presents and whom it accepts.
struct ClientTls {
  std::string CertificatePem;
  std::string KeyPem;  // a secret: never logged, never in an error text
  std::string Alpn;
  // Named groups offered for the key exchange ("P-256", "P-384", "X25519"); empty: the library's.
  std::vector<std::string> Curves;
  // The server is accepted only when its certificate's public key, as SubjectPublicKeyInfo DER,
  // is exactly these bytes.
  std::vector<uint8_t> ServerPublicKey;
};

struct Config {
  bool EnableDatagrams = false;
  // A PING after this long without sending; zero: none.
  std::chrono::milliseconds KeepAlivePeriod{0};
  std::chrono::milliseconds MaxIdleTimeout{std::chrono::seconds(30)};
};

// Datagrams queued for sending before SendDatagram waits, and received ones kept unread before
// new ones are dropped.
inline constexpr size_t kDatagramQueue = 1024;

class Connection {
 public:
  virtual ~Connection() = default;
  // Queues one datagram; waits only while the send queue is full. Fails once the connection is
  // closed, or for a datagram larger than the peer takes.
  virtual ql::Status SendDatagram(std::span<const uint8_t> data) = 0;
  // The next datagram; ctx's error when ctx ends first, the connection's error once it closed.
  virtual ql::Result<std::vector<uint8_t>> ReceiveDatagram(const ql::Context& ctx) = 0;
  // A new bidirectional stream. Its Close sends the end of the stream and stops reading; it
  // does not wait for the peer.
  virtual ql::Result<std::shared_ptr<ql::net::Stream>> OpenStream(const ql::Context& ctx) = 0;
  // Sends CONNECTION_CLOSE with this application error code and ends the I/O thread; waiting
  // calls fail with ErrClosed(). Never waits on the peer. Idempotent.
  virtual ql::Status CloseWithError(uint64_t code, std::string_view reason) = 0;
  // Fires when the connection has ended (closed here, by the peer, or timed out).
  virtual ql::Signal Done() const = 0;
  // Why it ended; ok while it lives.
  virtual ql::Status Err() const = 0;
};

// Dials "[v6]:port" or "host:port" and completes the handshake; gives up when ctx ends (its
// error). ctx bounds only the dial: the connection lives on after it.
ql::Result<std::shared_ptr<Connection>> DialAddr(const ql::Context& ctx, std::string_view address,
                                                 const ClientTls& tls, const Config& config);

}  // namespace ios::tunnel::quic
