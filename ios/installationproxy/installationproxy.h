// The installation proxy: lists the user apps of a device (paged browse replies), looks apps up by
// bundle identifier and uninstalls one. Framed property lists on a lockdown-started service.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ios/device_connection.h"
#include "ios/device_entry.h"
#include "ios/plist_codec.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/record.h"
#include "platform/plist/value.h"

namespace ios::installationproxy {

inline constexpr std::string_view kServiceName = "com.apple.mobile.installation_proxy";
// Positions of a browse result that no page fills are kept empty, but only this many: the list is
// sized by the apps that arrived, never by the totals the device announces.
inline constexpr uint64_t kMaxBrowseGap = 4096;

// One app as the device describes it.
struct AppInfo {
  ql::plist::Dict values;

  // The value under the key of the same name when it has the expected type, else the empty value.
  std::string CFBundleIdentifier() const;
  std::string CFBundleName() const;
  std::string CFBundleExecutable() const;
  std::string CFBundleShortVersionString() const;
  ql::plist::Dict EnvironmentVariables() const;
  std::string Path() const;
  bool UIFileSharingEnabled() const;
};

// One page of a browse reply.
struct BrowseResponse {
  uint64_t CurrentIndex = 0;
  uint64_t CurrentAmount = 0;
  std::string Status;
  std::vector<ql::plist::Value> CurrentList;
};
QL_RECORD(BrowseResponse, CurrentIndex, CurrentAmount, Status, CurrentList)

class Connection {
 public:
  explicit Connection(std::unique_ptr<DeviceConnectionInterface> deviceConn);
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;

  // The user apps, launch-prohibited ones included, in the order of their positions.
  ql::Result<std::vector<AppInfo>> BrowseUserApps(const ql::Context& ctx);
  // The installed apps among bundleIds, keyed by bundle identifier; an app the device does not
  // have is absent from the result.
  ql::Result<std::map<std::string, AppInfo>> Lookup(const ql::Context& ctx, const std::vector<std::string>& bundleIds);
  // Sends the uninstall command and follows its status messages to "Complete" or an error. A
  // device answers "Complete" also for an app it does not have.
  ql::Status Uninstall(const ql::Context& ctx, std::string_view bundleId);
  // Idempotent.
  ql::Status Close();

  // One framed request and one framed reply, decoded.
  template <typename T>
  ql::Status send(const ql::Context& ctx, const T& message) {
    auto frame = plistCodec_.Encode(message);
    if (!frame) return ql::Fail(std::move(frame).error());
    return sendFrame(ctx, *frame);
  }
  ql::Result<ql::plist::Value> readMessage(const ql::Context& ctx);

 private:
  ql::Status sendFrame(const ql::Context& ctx, std::span<const uint8_t> frame);
  ql::Result<std::vector<AppInfo>> browseApps(const ql::Context& ctx, const ql::plist::Dict& request);

  std::unique_ptr<DeviceConnectionInterface> deviceConn_;
  PlistCodec plistCodec_;
};

// ConnectToService of the installation proxy.
ql::Result<Connection> New(const ql::Context& ctx, const DeviceEntry& device);

// The list a browse gives from its pages: each page's apps at its CurrentIndex, the list as long
// as the announced total but no longer than the apps that arrived allow.
ql::Result<std::vector<AppInfo>> CollectPages(const std::vector<BrowseResponse>& pages);

}  // namespace ios::installationproxy
