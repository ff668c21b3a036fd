// TLS over any net::Stream (OpenSSL 3), shaped for the device link:
// - our certificate and key from PEM (the private key never appears in a log line or an error);
// - the peer accepted only by a rule of the caller, decided inside the handshake, so a peer with
//   the wrong certificate fails the handshake itself;
// - no server name, TLS 1.2 and 1.3, and security level 0 by default so that pairing certificates
//   (SHA-1 signatures, 1024-bit keys) are usable: the caller's pin is what makes the peer trusted;
// - optional ALPN and key-exchange group preference;
// - client and server roles;
// - handshake-only: after HandshakeOnly() the stream carries exactly the plain bytes that follow the
//   handshake; whole TLS records are read one at a time and nothing past the last handshake record;
// - a Conn (full TLS) is itself a net::Stream; one reader thread and one writer thread may use it at
//   once (the reader never waits on the writer's sending, so a peer that reads only while it can
//   write cannot stall them), and Close() from any thread unblocks both without waiting itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/net/net.h"

namespace ql::tls {

// Decides whether the peer is accepted. `chain` holds the peer's certificates as DER, the leaf
// first. Return an error to refuse: the handshake fails and the error text says why.
using VerifyPeer = std::function<Status(const std::vector<std::vector<uint8_t>>& chain)>;

enum class Version { kTls12, kTls13 };

struct Options {
  // Our certificate and private key, PEM. Required for a server; optional for a client (then no
  // client certificate is offered).
  std::string certificate_pem;
  std::string private_key_pem;
  // Required for a client (a client without a rule would trust anybody). For a server: when set,
  // a client certificate is asked for and required.
  VerifyPeer verify_peer;
  // ALPN protocols in preference order, e.g. {"h2"}; empty: no ALPN.
  std::vector<std::string> alpn;
  // Key-exchange groups in preference order (OpenSSL names: "X25519", "P-256", ...); empty: defaults.
  std::vector<std::string> groups;
  Version min_version = Version::kTls12;
  Version max_version = Version::kTls13;
  // OpenSSL security level; 0 accepts SHA-1 signatures and 1024-bit keys.
  int security_level = 0;
};

// A verification rule that accepts exactly the certificate given as PEM (compared as DER).
// Fails when the PEM holds no certificate.
Result<VerifyPeer> PinCertificatePem(std::string_view certificate_pem);
// The DER of the first certificate in a PEM text.
Result<std::vector<uint8_t>> CertificateDerFromPem(std::string_view certificate_pem);

// A full TLS connection over a stream it shares ownership of. Close() closes the stream too.
class Conn final : public net::Stream {
 public:
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Plain bytes; end of stream (the peer's close_notify, or the stream ending on a record boundary)
  // gives ErrEndOfStream(); after a local Close(), ErrClosed().
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> buf) override;
  // Sends close_notify only when it goes out at once (no writer busy, room on the stream), then
  // closes the stream. Never waits on the peer.
  Status Close() override;
  // kWrite sends close_notify then shuts the stream's write side; kRead/kBoth shut the stream.
  Status Shutdown(net::ShutdownHow how) override;

  // The protocol ALPN agreed on; empty when none.
  std::string AlpnProtocol() const;
  // "TLSv1.2" / "TLSv1.3".
  std::string ProtocolVersion() const;
  // The peer's leaf certificate as DER; empty when the peer sent none.
  std::vector<uint8_t> PeerCertificate() const;
  const std::shared_ptr<net::Stream>& Underlying() const;

  struct Impl;

 private:
  friend Result<std::unique_ptr<Conn>> Client(std::shared_ptr<net::Stream>, const Options&, const Context&);
  friend Result<std::unique_ptr<Conn>> Server(std::shared_ptr<net::Stream>, const Options&, const Context&);
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs the handshake over `stream` and returns the connection. On failure the stream is not
// closed (a caller that kept a reference still has it), but it is unusable for a new handshake.
// When ctx ends during the handshake the stream is shut down and the handshake fails with ctx's
// error.
Result<std::unique_ptr<Conn>> Client(std::shared_ptr<net::Stream> stream, const Options& options,
                                     const Context& ctx = Context::Background());
Result<std::unique_ptr<Conn>> Server(std::shared_ptr<net::Stream> stream, const Options& options,
                                     const Context& ctx = Context::Background());

enum class Role { kClient, kServer };
// Runs only the handshake over `stream`, then drops TLS: the stream goes on carrying plain bytes,
// exactly those the peer sends after its last handshake record. The server role sends no session
// tickets (they would follow the handshake as TLS records); a TLS 1.3 server that does send them
// leaves them in the stream, since only the peer can know that its TLS has ended. No close_notify
// is ever sent.
Status HandshakeOnly(net::Stream& stream, Role role, const Options& options,
                     const Context& ctx = Context::Background());

}  // namespace ql::tls
