// A byte connection to one device service: a daemon socket after Connect (DeviceConnection, which
// can switch to TLS with the pair record) or any stream through a tunnel (DeviceConnectionRWC).
#pragma once

#include <cstdint>
#include <memory>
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
  // The stream in use at the time of the call; take it again after a switch to TLS.
  virtual std::shared_ptr<ql::net::Stream> Reader() = 0;
  // Writes the whole buffer; a write error closes the connection.
  virtual ql::Status Send(std::span<const uint8_t> bytes) = 0;
  virtual ql::Result<size_t> Write(std::span<const uint8_t> buf) = 0;
  virtual std::shared_ptr<ql::net::Stream> Writer() = 0;
};

// Over a daemon socket.
class DeviceConnection final : public DeviceConnectionInterface {
 public:
  explicit DeviceConnection(std::shared_ptr<ql::net::Stream> socket);
  ~DeviceConnection() override;

  ql::Status Close() override;
  std::shared_ptr<ql::net::Stream> Conn() override { return c_; }
  void DisableSessionSSL() override;
  ql::Status EnableSessionSsl(const ql::Context& ctx, const PairRecord& pairRecord) override;
  ql::Status EnableSessionSslHandshakeOnly(const ql::Context& ctx, const PairRecord& pairRecord) override;
  ql::Status EnableSessionSslServerMode(const ql::Context& ctx, const PairRecord& pairRecord) override;
  ql::Status EnableSessionSslServerModeHandshakeOnly(const ql::Context& ctx, const PairRecord& pairRecord) override;
  ql::Result<size_t> Read(std::span<uint8_t> buf) override;
  std::shared_ptr<ql::net::Stream> Reader() override { return c_; }
  ql::Status Send(std::span<const uint8_t> bytes) override;
  ql::Result<size_t> Write(std::span<const uint8_t> buf) override;
  std::shared_ptr<ql::net::Stream> Writer() override { return c_; }

  // True while the TLS layer carries the traffic.
  bool Encrypted() const { return tls_ != nullptr && c_ == tls_; }

 private:
  std::shared_ptr<ql::net::Stream> c_;                // in use
  std::shared_ptr<ql::net::Stream> unencryptedConn_;  // the plain socket beneath
  std::shared_ptr<ql::net::Stream> tls_;              // the TLS layer, once made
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
