/*
 * Sends and receives whole XPC messages over two HTTP/2 streams by handing the codec the stream, a
 * kept buffer and the message parts. Both Send overloads meet in send, both receive methods in
 * receiveOnStream, and each call binds ctx to the shared connection while it runs. A moved-from
 * Connection has a null closer, which the calls test before they touch the buffers that moved away
 * with it.
 */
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
  return send(ctx, body ? &*body : nullptr, extraFlags);
}

ql::Status Connection::Send(const ql::Context& ctx, const Dict& body, uint32_t extraFlags) {
  return send(ctx, &body, extraFlags);
}

ql::Status Connection::send(const ql::Context& ctx, const Dict* body, uint32_t extraFlags) {
  // An empty Dict still counts as a body and gets DataFlag; a null pointer alone means no body.
  uint32_t flags = body ? (AlwaysSetFlag | DataFlag) : AlwaysSetFlag;
  flags |= extraFlags;
  if (!connectionCloser_) return ql::Fail(ql::ErrClosed());
  auto binding = connectionCloser_->Bind(ctx);
  // Encoded from the caller's body as it is, into the buffer the connection keeps.
  std::lock_guard lock(buffers_->sendMu);
  if (auto st = EncodeMessage(clientServer_, flags, body, msgId_, buffers_->send); !st)
    return ql::Fail(binding.Err(st.error()));
  return {};
}

ql::Result<std::optional<Dict>> Connection::receiveOnStream(const ql::Context& ctx, http::HttpStreamReadWriter& s) {
  if (!connectionCloser_) return ql::Fail(ql::ErrClosed());
  auto binding = connectionCloser_->Bind(ctx);
  // Compared by address, so s must be the member itself: a copy of clientServer_ would take the
  // other stream's lock and buffer.
  const bool cs = &s == &clientServer_;
  std::lock_guard lock(cs ? buffers_->csMu : buffers_->scMu);
  auto m = DecodeMessage(s, cs ? buffers_->cs : buffers_->sc);
  if (!m) return ql::Fail(binding.Err(m.error()));
  // A message without a body is a success holding nullopt, not an error.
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
