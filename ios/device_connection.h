// A byte connection to one device service: a daemon socket after Connect (DeviceConnection, which
// can switch to TLS with the pair record) or any stream through a tunnel (DeviceConnectionRWC).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "ios/pair_record.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/net/net.h"

namespace ios {

class DeviceConnectionInterface {
 public:
  virtual ~DeviceConnectionInterface() = default;

  virtual ql::Status Close() = 0;
  // The stream in use (the TLS layer once a session switched to it).
  virtual std::shared_ptr<ql::net::Stream> Conn() = 0;
  // Goes back to the plain stream beneath a TLS layer (the layer is kept until Close).
  virtual void DisableSessionSSL() = 0;
  // Full TLS as the client, the peer pinned to the pair record's DeviceCertificate.
  virtual ql::Status EnableSessionSsl(const ql::Context& ctx, const PairRecord& pairRecord) = 0;
  // The TLS handshake only; the connection then carries plain bytes.
  virtual ql::Status EnableSessionSslHandshakeOnly(const ql::Context& ctx, const PairRecord& pairRecord) = 0;
  // The same in the server role, presenting the host certificate.
  virtual ql::Status EnableSessionSslServerMode(const ql::Context& ctx, const PairRecord& pairRecord) = 0;
  virtual ql::Status EnableSessionSslServerModeHandshakeOnly(const ql::Context& ctx, const PairRecord& pairRecord) = 0;
  virtual ql::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // The connection's own stream: a codec made over it keeps following the connection's layer
  // (plain or TLS) across later switches.
  virtual std::shared_ptr<ql::net::Stream> Reader() = 0;
  // Writes the whole buffer; a write error closes the connection.
  virtual ql::Status Send(std::span<const uint8_t> bytes) = 0;
  virtual ql::Result<size_t> Write(std::span<const uint8_t> buf) = 0;
  virtual std::shared_ptr<ql::net::Stream> Writer() = 0;
};

// The stream of a connection whose TLS can be switched on and off: every call goes to the layer
// in use at the time of the call, so a codec made before a switch never writes plain bytes after
// it. A switch happens while no call is inside (the session start); the layers stay alive until
// the last holder lets go.
class LayeredStream final : public ql::net::Stream {
 public:
  explicit LayeredStream(std::shared_ptr<ql::net::Stream> plain) : plain_(plain), current_(std::move(plain)) {}

  ql::Result<size_t> Read(std::span<uint8_t> buf) override { return Current()->Read(buf); }
  ql::Result<size_t> Write(std::span<const uint8_t> buf) override { return Current()->Write(buf); }
  ql::Result<size_t> TryWrite(std::span<const uint8_t> buf) override { return Current()->TryWrite(buf); }
  // Closes the layer in use and the plain socket beneath it.
  ql::Status Close() override;
  ql::Status Shutdown(ql::net::ShutdownHow how) override { return Current()->Shutdown(how); }

  std::shared_ptr<ql::net::Stream> Current() const;
  // From here on the traffic goes through tls (kept until the end).
  void UseTls(std::shared_ptr<ql::net::Stream> tls);
  // Back to the plain socket; the TLS layer stays alive, unused, so dropping it cannot close the
  // socket beneath.
  void UsePlain();
  bool Encrypted() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ql::net::Stream> plain_;    // the plain socket beneath
  std::shared_ptr<ql::net::Stream> tls_;      // the TLS layer, once made
  std::shared_ptr<ql::net::Stream> current_;  // in use
};

// Over a daemon socket.
class DeviceConnection final : public DeviceConnectionInterface {
 public:
  explicit DeviceConnection(std::shared_ptr<ql::net::Stream> socket);
  ~DeviceConnection() override;

  ql::Status Close() override;
  std::shared_ptr<ql::net::Stream> Conn() override { return s_->Current(); }
  void DisableSessionSSL() override;
  ql::Status EnableSessionSsl(const ql::Context& ctx, const PairRecord& pairRecord) override;
  ql::Status EnableSessionSslHandshakeOnly(const ql::Context& ctx, const PairRecord& pairRecord) override;
  ql::Status EnableSessionSslServerMode(const ql::Context& ctx, const PairRecord& pairRecord) override;
  ql::Status EnableSessionSslServerModeHandshakeOnly(const ql::Context& ctx, const PairRecord& pairRecord) override;
  ql::Result<size_t> Read(std::span<uint8_t> buf) override;
  std::shared_ptr<ql::net::Stream> Reader() override { return s_; }
  ql::Status Send(std::span<const uint8_t> bytes) override;
  ql::Result<size_t> Write(std::span<const uint8_t> buf) override;
  std::shared_ptr<ql::net::Stream> Writer() override { return s_; }

  // True while the TLS layer carries the traffic.
  bool Encrypted() const { return s_->Encrypted(); }

 private:
  std::shared_ptr<LayeredStream> s_;
};

// Over any stream (a TCP stream through a device tunnel). Carries no TLS of its own.
class DeviceConnectionRWC final : public DeviceConnectionInterface {
 public:
  explicit DeviceConnectionRWC(std::shared_ptr<ql::net::Stream> stream);
  ~DeviceConnectionRWC() override;

  ql::Status Close() override;
  std::shared_ptr<ql::net::Stream> Conn() override { return c_; }
  void DisableSessionSSL() override {}
  ql::Status EnableSessionSsl(const ql::Context&, const PairRecord&) override;
  ql::Status EnableSessionSslHandshakeOnly(const ql::Context&, const PairRecord&) override;
  ql::Status EnableSessionSslServerMode(const ql::Context&, const PairRecord&) override;
  ql::Status EnableSessionSslServerModeHandshakeOnly(const ql::Context&, const PairRecord&) override;
  ql::Result<size_t> Read(std::span<uint8_t> buf) override;
  std::shared_ptr<ql::net::Stream> Reader() override { return c_; }
  ql::Status Send(std::span<const uint8_t> bytes) override;
  ql::Result<size_t> Write(std::span<const uint8_t> buf) override;
  std::shared_ptr<ql::net::Stream> Writer() override { return c_; }

 private:
  std::shared_ptr<ql::net::Stream> c_;
};

// Dials "scheme://address" ("tcp" or "unix") and gives a plain DeviceConnection.
ql::Result<std::unique_ptr<DeviceConnection>> NewDeviceConnection(const ql::Context& ctx, std::string_view socketAddress);
// Wraps an open stream.
std::unique_ptr<DeviceConnectionRWC> NewDeviceConnectionWithRWC(std::shared_ptr<ql::net::Stream> stream);

}  // namespace ios
