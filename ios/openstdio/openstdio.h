// The device's stdio socket (iOS 17 and later): a plain TCP stream through the tunnel that the
// app service makes the standard input, output and error of a launched app.
#pragma once

#include <memory>
#include <span>

#include "ios/device_entry.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "platform/net/net.h"
#include "platform/uuid/uuid.h"

namespace ios::openstdio {

inline constexpr std::string_view kServiceName = "com.apple.coredevice.openstdiosocket";

// One stdio socket. Read may wait on one task while another writes or closes: a read that is
// waiting when this side closes the stream ends as the end of the stream.
class Connection final : public ql::io::Reader {
 public:
  Connection() = default;
  Connection(ql::Uuid id, std::shared_ptr<ql::net::Stream> connection)
      : ID(id), connection_(std::move(connection)) {}
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection() override;

  // The app's output as it arrives; ErrEndOfStream() at its end and after Close.
  ql::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Writes all of buf to the app's standard input.
  ql::Result<size_t> Write(std::span<const uint8_t> buf);
  // Idempotent; does not end the app.
  ql::Status Close();

  // The 16 bytes the device sent first: the socket's identity in launch requests.
  ql::Uuid ID;

 private:
  std::shared_ptr<ql::net::Stream> connection_;
};

// Dials the entry's stdio socket through its tunnel and reads its identity; a device that does
// not send all 16 bytes ends the call with ctx's error.
ql::Result<Connection> NewOpenStdIoSocket(const ql::Context& ctx, const DeviceEntry& device);

}  // namespace ios::openstdio
