// Instruments process control over DTX: launching an app suspended (with its environment,
// arguments and options) and killing a process by pid, on the channel
// "com.apple.instruments.server.services.processcontrol".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ios/device_entry.h"
#include "ios/dtx_codec/connection.h"
#include "ios/nskeyedarchiver/value.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace ios::instruments {

inline constexpr std::string_view kProcessControlChannel = "com.apple.instruments.server.services.processcontrol";
inline constexpr std::string_view kDtServiceHub = "com.apple.instruments.dtservicehub";
inline constexpr std::string_view kRemoteServer = "com.apple.instruments.remoteserver";
inline constexpr std::string_view kRemoteServerSecure = "com.apple.instruments.remoteserver.DVTSecureSocketProxy";

// The dispatcher of the process-control channel: acknowledges what the device sends and logs it.
class loggingDispatcher final : public dtx::Dispatcher {
 public:
  explicit loggingDispatcher(dtx::Connection* conn) : conn_(conn) {}
  void Dispatch(const dtx::Message& msg) override;

 private:
  dtx::Connection* conn_;
};

class ProcessControl {
 public:
  ProcessControl(std::unique_ptr<dtx::Connection> conn, std::shared_ptr<dtx::Channel> channel)
      : conn_(std::move(conn)), processControlChannel_(std::move(channel)) {}
  ProcessControl(ProcessControl&&) noexcept = default;
  ProcessControl& operator=(ProcessControl&&) noexcept = default;
  ~ProcessControl() { (void)Close(); }

  // Launches bundleID suspended; the pid the device gives.
  ql::Result<uint64_t> StartProcess(const ql::Context& ctx, std::string_view bundleID, const nskeyedarchiver::Dict& envVars,
                                    const std::vector<std::string>& arguments, const nskeyedarchiver::Dict& options);
  // "killPid:" with a reply (not looked at beyond an error reply).
  ql::Status KillProcess(const ql::Context& ctx, uint64_t pid);
  // Closes the DTX connection. Idempotent.
  ql::Status Close();

 private:
  std::unique_ptr<dtx::Connection> conn_;
  std::shared_ptr<dtx::Channel> processControlChannel_;
};

// Through the tunnel (dtservicehub) when the entry has one; else the lockdown remote server, and
// its secure proxy when that fails.
ql::Result<std::unique_ptr<dtx::Connection>> connectInstruments(const ql::Context& ctx, const DeviceEntry& device);

ql::Result<ProcessControl> NewProcessControl(const ql::Context& ctx, const DeviceEntry& device);

}  // namespace ios::instruments
