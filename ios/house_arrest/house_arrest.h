// House arrest: opens an app's container on the device; the same connection then speaks AFC.
#pragma once

#include <string>
#include <string_view>

#include "ios/afc/afc.h"
#include "ios/device_entry.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/record.h"

namespace ios::house_arrest {

inline constexpr std::string_view kServiceName = "com.apple.mobile.house_arrest";

struct vendContainerResponse {
  std::string Status;
  std::string Error;
};
QL_RECORD(vendContainerResponse, Status, Error)

// ConnectToService of house arrest, VendContainer for bundleID, and an AFC client on the same
// connection. The connection is closed when anything after connecting fails.
ql::Result<afc::Client> New(const ql::Context& ctx, const DeviceEntry& device, std::string_view bundleID);

// The vend exchange on an open connection (property lists until it succeeds).
ql::Status vendContainer(const ql::Context& ctx, DeviceConnectionInterface& conn, std::string_view bundleID);

}  // namespace ios::house_arrest
