#include "ios/xpc/connection.h"

namespace ios::xpc {

Connection::Connection(http::HttpStreamReadWriter clientServer, http::HttpStreamReadWriter serverClient,
                       std::unique_ptr<http::HttpConnection> closer)
    : connectionCloser_(std::move(closer)), clientServer_(clientServer), serverClient_(serverClient) {}

Connection::~Connection() { (void)Close(); }

Connection New(http::HttpStreamReadWriter clientServer, http::HttpStreamReadWriter serverClient,
               std::unique_ptr<http::HttpConnection> closer) {
  return Connection(clientServer, serverClient, std::move(closer));
}

ql::Status Connection::Send(const ql::Context& ctx, const std::optional<Dict>& body, uint32_t extraFlags) {
  uint32_t flags = body ? (AlwaysSetFlag | DataFlag) : AlwaysSetFlag;
  flags |= extraFlags;
  if (!connectionCloser_) return ql::Fail(ql::ErrClosed());
  auto binding = connectionCloser_->Bind(ctx);
  Message m{flags, body, msgId_};
  if (auto st = EncodeMessage(clientServer_, m); !st) return ql::Fail(binding.Err(st.error()));
  return {};
}

ql::Result<std::optional<Dict>> Connection::receiveOnStream(const ql::Context& ctx, http::HttpStreamReadWriter& s) {
  if (!connectionCloser_) return ql::Fail(ql::ErrClosed());
  auto binding = connectionCloser_->Bind(ctx);
  auto m = DecodeMessage(s);
  if (!m) return ql::Fail(binding.Err(m.error()));
  return std::move(m->Body);
}

ql::Result<std::optional<Dict>> Connection::ReceiveOnClientServerStream(const ql::Context& ctx) {
  auto b = TRY_WRAP(receiveOnStream(ctx, clientServer_), "receiveOnStream");
  return b;
}

ql::Result<std::optional<Dict>> Connection::ReceiveOnServerClientStream(const ql::Context& ctx) {
  auto b = TRY_WRAP(receiveOnStream(ctx, serverClient_), "ReceiveOnServerClientStream");
  return b;
}

ql::Status Connection::Close() {
  if (!connectionCloser_) return {};
  return connectionCloser_->Close();
}

}  // namespace ios::xpc
