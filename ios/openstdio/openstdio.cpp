/*
 * Opens the stdio socket and wraps it in a Connection. The service's port comes from the device's
 * Rsd, the stream is dialled under ctx, and the 16 identity bytes must be read before anything
 * else, since whatever follows them belongs to the app's output.
 */
#include "ios/openstdio/openstdio.h"

#include <array>

#include "ios/tunnel_connect.h"

namespace ios::openstdio {

// A default-constructed or moved-from Connection has no stream; Close then returns an error, which
// is dropped here.
Connection::~Connection() { (void)Close(); }

ql::Result<size_t> Connection::Read(std::span<uint8_t> buf) {
  if (!connection_) return ql::Fail(ql::Error("Read: not connected to service"));
  auto n = connection_->Read(buf);
  // Our own Close (also one that lands while this read waits) is the end of the app's output.
  if (!n && ql::Is(n.error(), ql::ErrClosed())) return ql::Fail(ql::ErrEndOfStream());
  return n;
}

ql::Result<size_t> Connection::Write(std::span<const uint8_t> buf) {
  if (!connection_) return ql::Fail(ql::Error("Write: not connected to service"));
  TRY(connection_->WriteAll(buf));
  return buf.size();
}

ql::Status Connection::Close() {
  if (!connection_) return ql::Fail(ql::Error("Close: not connected to service"));
  return connection_->Close();
}

ql::Result<Connection> NewOpenStdIoSocket(const ql::Context& ctx, const DeviceEntry& device) {
  if (!device.Rsd) return ql::Fail(ql::Error("NewOpenStdIoSocket: no rsd device found"));
  auto port = TRY_WRAP(device.Rsd->GetPort(kServiceName), "NewOpenStdIoSocket: failed to open connection");
  auto conn =
      TRY_WRAP(ConnectTUNDevice(ctx, device.Address, port, device), "NewOpenStdIoSocket: failed to open connection");
  std::shared_ptr<ql::net::Stream> stream(std::move(conn));
  std::array<uint8_t, 16> id{};
  ql::Status got;
  {
    // The block ends the binding before the stream is closed or handed to the Connection.
    ql::net::ContextBinding bound(ctx, *stream);
    got = bound.Check(ql::io::ReadFull(*stream, id));
  }
  if (!got) {
    (void)stream->Close();
    return ql::Fail(ql::Wrap(got.error(), "NewOpenStdIoSocket: failed to read UUID"));
  }
  return Connection(ql::Uuid(id), std::move(stream));
}

}  // namespace ios::openstdio
