// The set-up that every RemoteXPC service expects before its first real message.
#pragma once

#include <memory>

#include "ios/http/http.h"
#include "ios/xpc/connection.h"
#include "platform/base/context.h"

namespace ios {

// Three messages, each answered by one message that is read and dropped; then the Connection
// (message id 1, stream 1 client-to-server, stream 3 server-to-client). Takes the HTTP/2
// connection; on failure it is closed.
ql::Result<xpc::Connection> CreateXpcConnection(const ql::Context& ctx, std::unique_ptr<http::HttpConnection> h);

}  // namespace ios
