// Lockdown, the device's control service on port 62078: sessions with the pair record (usually
// switched to TLS), device values, service start, and ConnectToService, which every service
// client uses to get a connected (and where asked, encrypted) byte connection to a device service.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ios/device_connection.h"
#include "ios/device_entry.h"
#include "ios/lockdown_messages.h"
#include "ios/pair_record.h"
#include "ios/plist_codec.h"
#include "ios/usbmux.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/base/record.h"
#include "platform/plist/value.h"
#include "platform/semver/semver.h"

namespace ios {

// The services whose TLS is a handshake only, after which the connection carries plain bytes.
bool IsHandshakeOnlyService(std::string_view serviceName);

// A connection to lockdown, with or without a session. Used by one task at a time. Closed
// (session stopped, socket closed) by Close or when it goes. Every call that waits on the device
// ends when ctx ends, with ctx's error under the call's own text; the connection is then done.
// Closing never waits long on a silent device: StopSession runs under a short deadline of its own
// and is skipped once the stream has failed.
class LockDownConnection {
 public:
  explicit LockDownConnection(std::unique_ptr<DeviceConnectionInterface> deviceConnection);
  ~LockDownConnection();
  LockDownConnection(LockDownConnection&&) noexcept;
  LockDownConnection& operator=(LockDownConnection&&) noexcept;

  template <typename T>
  ql::Status Send(const ql::Context& ctx, const T& message) {
    auto frame = plistCodec_.Encode(message);
    if (!frame) {
      ql::log::Error("failed lockdown send", {{"error", frame.error().Message()}});
      return ql::Fail(std::move(frame).error());
    }
    return SendFrame(ctx, *frame);
  }
  // One reply, its property-list bytes undecoded.
  ql::Result<ql::plist::Bytes> ReadMessage(const ql::Context& ctx);

  ql::Result<StartSessionResponse> StartSession(const ql::Context& ctx, const PairRecord& pairRecord);
  // Sends StopSession when a session runs; results are ignored.
  void StopSession(const ql::Context& ctx);
  // StopSession bounded by kStopSessionTimeout (skipped once the stream failed), then the socket
  // is closed.
  ql::Status Close();

  // The reply's Value (absent when the reply does not decode or has none).
  ql::Result<std::optional<ql::plist::Value>> GetValue(const ql::Context& ctx, std::string_view key);
  ql::Result<GetAllValuesResponse> GetValues(const ql::Context& ctx);
  ql::Result<std::string> GetProductVersion(const ql::Context& ctx);
  ql::Result<StartServiceResponse> StartService(const ql::Context& ctx, std::string_view serviceName);

  DeviceConnectionInterface* Conn() { return deviceConnection_.get(); }
  void DisableSessionSSL();
  ql::Status EnableSessionSsl(const ql::Context& ctx, const PairRecord& pairRecord);
  ql::Status EnableSessionSslServerMode(const ql::Context& ctx, const PairRecord& pairRecord);

  const std::string& SessionID() const { return sessionID_; }

  // How long Close waits for the reply to StopSession.
  static constexpr std::chrono::milliseconds kStopSessionTimeout{1000};

 private:
  ql::Status SendFrame(const ql::Context& ctx, std::span<const uint8_t> frame);
  // Notes a failed exchange: the stream is then in no state to carry a StopSession.
  template <typename R>
  R Note(R result) {
    if (!result) failed_ = true;
    return result;
  }

  std::unique_ptr<DeviceConnectionInterface> deviceConnection_;
  std::string sessionID_;
  PlistCodec plistCodec_;
  bool failed_ = false;
};

// A new daemon socket, the pair record read on it, lockdown connected on it, and a session.
ql::Result<LockDownConnection> ConnectLockdownWithSession(const ql::Context& ctx, const DeviceEntry& device);

// Each opens and closes a session of its own.
ql::Result<GetAllValuesResponse> GetValues(const ql::Context& ctx, const DeviceEntry& device);
ql::Result<ql::plist::Dict> GetValuesPlist(const ql::Context& ctx, const DeviceEntry& device);
ql::Result<ql::SemVer> GetProductVersion(const ql::Context& ctx, const DeviceEntry& device);
ql::Result<StartServiceResponse> StartService(const ql::Context& ctx, const DeviceEntry& device,
                                              std::string_view serviceName);

// Starts the service and gives a connection to it: full TLS, handshake-only TLS or plain, as
// the device asks. The caller owns (and closes) the connection.
ql::Result<std::unique_ptr<DeviceConnectionInterface>> ConnectToService(const ql::Context& ctx,
                                                                        const DeviceEntry& device,
                                                                        std::string_view serviceName);

}  // namespace ios
