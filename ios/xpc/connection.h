// One XPC conversation over the two streams of a RemoteXPC HTTP/2 connection: messages go out on
// stream 1, replies come back on stream 1 or 3.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "ios/http/http.h"
#include "ios/xpc/xpc.h"
#include "platform/base/context.h"

namespace ios::xpc {

class Connection {
 public:
  Connection(http::HttpStreamReadWriter clientServer, http::HttpStreamReadWriter serverClient,
             std::unique_ptr<http::HttpConnection> closer);
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  // One message on stream 1 with message id 1: flags 0x101 with a body, 0x1 without, then
  // `extraFlags` ORed in.
  // The body is encoded where it lies: neither overload copies it.
  ql::Status Send(const ql::Context& ctx, const std::optional<Dict>& body, uint32_t extraFlags = 0);
  ql::Status Send(const ql::Context& ctx, const Dict& body, uint32_t extraFlags = 0);
  // One message from stream 1 (or 3); its body, absent when the message had none.
  ql::Result<std::optional<Dict>> ReceiveOnClientServerStream(const ql::Context& ctx);
  ql::Result<std::optional<Dict>> ReceiveOnServerClientStream(const ql::Context& ctx);
  // Closes the HTTP/2 connection and the byte stream under it. Idempotent.
  ql::Status Close();

  http::HttpConnection& Http() { return *connectionCloser_; }

 private:
  // The codec's buffers, kept from one message to the next: one for sending and one per stream
  // read, each with its own lock, so a writer and readers may run at once.
  struct Buffers {
    std::mutex sendMu;
    Bytes send;
    std::mutex csMu;
    Bytes cs;
    std::mutex scMu;
    Bytes sc;
  };

  ql::Status send(const ql::Context& ctx, const Dict* body, uint32_t extraFlags);
  ql::Result<std::optional<Dict>> receiveOnStream(const ql::Context& ctx, http::HttpStreamReadWriter& s);

  std::unique_ptr<http::HttpConnection> connectionCloser_;
  std::unique_ptr<Buffers> buffers_ = std::make_unique<Buffers>();
  uint64_t msgId_ = 1;
  http::HttpStreamReadWriter clientServer_;
  http::HttpStreamReadWriter serverClient_;
};

// The module's constructor.
Connection New(http::HttpStreamReadWriter clientServer, http::HttpStreamReadWriter serverClient,
               std::unique_ptr<http::HttpConnection> closer);

}  // namespace ios::xpc
