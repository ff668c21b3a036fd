// The CoreDevice app service of a device from iOS 17 on, reached through its tunnel: launching an
// app with its standard I/O on a stdio socket, signalling a process, and listing apps and
// processes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ios/device_entry.h"
#include "ios/openstdio/openstdio.h"
#include "ios/xpc/connection.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/plist/value.h"

namespace ios::appservice {

inline constexpr std::string_view kServiceName = "com.apple.coredevice.appservice";

// A launched app and its stdio socket; reads, writes and closes like the socket. Closing it does
// not end the app.
class LaunchedAppWithStdIo {
 public:
  LaunchedAppWithStdIo(openstdio::Connection stdio, int64_t pid) : stdIoConnection_(std::move(stdio)), Pid(pid) {}

  ql::Result<size_t> Read(std::span<uint8_t> buf) { return stdIoConnection_.Read(buf); }
  ql::Result<size_t> Write(std::span<const uint8_t> buf) { return stdIoConnection_.Write(buf); }
  ql::Status Close() { return stdIoConnection_.Close(); }
  openstdio::Connection& StdIo() { return stdIoConnection_; }

 private:
  openstdio::Connection stdIoConnection_;

 public:
  int64_t Pid = 0;
};

struct ProcessToken {
  int64_t Pid = 0;
  std::string ExecutableURL;  // the path of the process's executable, empty when not given
};

struct AppInfo {
  std::string BundleIdentifier;
  std::string Name;
  std::string Path;
  bool Removable = false;
};

// One XPC connection to the app service; requests go one at a time, each answered on stream 3.
class Connection {
 public:
  Connection(xpc::Connection conn, std::string deviceId, DeviceEntry device)
      : conn_(std::move(conn)), deviceId_(std::move(deviceId)), device_(std::move(device)) {}
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Opens a stdio socket, launches bundleId with its standard I/O there and returns both; the
  // socket is closed again when the launch fails. `options` goes to the device as a binary
  // property list.
  ql::Result<LaunchedAppWithStdIo> LaunchAppWithStdIo(const ql::Context& ctx, std::string_view bundleId,
                                                      const xpc::Array& args, const xpc::Dict& env,
                                                      const ql::plist::Dict& options, bool terminateExisting);
  // Sends signal 9 to the process.
  ql::Status KillProcess(const ql::Context& ctx, int64_t pid);
  ql::Result<std::vector<ProcessToken>> ListProcesses(const ql::Context& ctx);
  ql::Result<std::vector<AppInfo>> ListApps(const ql::Context& ctx);
  // Closes the XPC connection and the TCP connection under it. Idempotent.
  ql::Status Close();

  const std::string& DeviceId() const { return deviceId_; }

 private:
  ql::Result<int64_t> launchApp(const ql::Context& ctx, std::string_view bundleId, const xpc::Array& args,
                                const xpc::Dict& env, const ql::plist::Dict& options, bool terminateExisting,
                                const xpc::Dict& stdioIdentifiers);
  // One request of `feature`, and the reply's body (an empty one when it had none).
  ql::Result<xpc::Dict> call(const ql::Context& ctx, std::string_view feature, xpc::Dict input);

  xpc::Connection conn_;
  std::string deviceId_;
  DeviceEntry device_;
};

// Connects to the app service through the entry's tunnel (with the XPC set-up).
ql::Result<Connection> New(const ql::Context& ctx, const DeviceEntry& deviceEntry);

// The launch input (visible for tests).
xpc::Dict buildAppLaunchPayload(std::string_view bundleId, const xpc::Array& args, const xpc::Dict& env,
                                const ql::plist::Dict& options, bool terminateExisting,
                                const xpc::Dict& stdioIdentifiers);
// CoreDevice.output -> processToken -> processIdentifier (an int64) of a launch reply.
ql::Result<int64_t> pidFromResponse(const xpc::Dict& response);

}  // namespace ios::appservice
