// The remote-pairing control channel: envelopes with sequence numbers over an XPC connection,
// the plain request and event forms, and the pairing event payloads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "ios/xpc/connection.h"
#include "ios/xpc/xpc.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace ios::tunnel {

// What the channel needs of an XPC connection.
class xpcConn {
 public:
  virtual ~xpcConn() = default;
  virtual ql::Result<std::optional<xpc::Dict>> ReceiveOnClientServerStream(const ql::Context& ctx) = 0;
  virtual ql::Status Send(const ql::Context& ctx, const std::optional<xpc::Dict>& body, uint32_t extraFlags = 0) = 0;
};

// xpcConn over an XPC connection the caller keeps alive.
class xpcConnection final : public xpcConn {
 public:
  explicit xpcConnection(xpc::Connection& c) : c_(c) {}
  ql::Result<std::optional<xpc::Dict>> ReceiveOnClientServerStream(const ql::Context& ctx) override {
    return c_.ReceiveOnClientServerStream(ctx);
  }
  ql::Status Send(const ql::Context& ctx, const std::optional<xpc::Dict>& body, uint32_t extraFlags) override {
    return c_.Send(ctx, body, extraFlags);
  }

 private:
  xpc::Connection& c_;
};

// The dictionary at the path of keys below m (no keys: m).
ql::Result<xpc::Dict> getChildMap(const xpc::Dict& m, std::initializer_list<std::string_view> keys);

class eventCodec {
 public:
  virtual ~eventCodec() = default;
  virtual ql::Status Decode(const xpc::Dict& d) = 0;
  virtual xpc::Dict Encode() const = 0;
};

struct pairingData final : eventCodec {
  ql::Bytes data;  // a TLV8 record
  std::string kind;
  std::string sendingHost;
  bool startNewSession = false;

  // Starts from an empty record: a field the message lacks never carries over from an earlier one.
  ql::Status Decode(const xpc::Dict& d) override;
  xpc::Dict Encode() const override;
};

struct pairVerifyFailed final : eventCodec {
  ql::Status Decode(const xpc::Dict&) override { return {}; }
  xpc::Dict Encode() const override;
};

class controlChannelReadWriter {
 public:
  // A new conversation starts at 1.
  explicit controlChannelReadWriter(xpcConn& conn, uint64_t seqNr = 1) : seqNr(seqNr), conn(&conn) {}

  ql::Status write(const ql::Context& ctx, xpc::Dict message);
  ql::Result<xpc::Dict> read(const ql::Context& ctx);
  ql::Status writeRequest(const ql::Context& ctx, xpc::Dict request);
  ql::Status writeEvent(const ql::Context& ctx, const eventCodec& e);
  ql::Status readEvent(const ql::Context& ctx, eventCodec& e);

  uint64_t seqNr;  // the number of the next message written
  xpcConn* conn;
};

}  // namespace ios::tunnel
