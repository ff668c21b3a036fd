// The envelope every CoreDevice feature call carries over its XPC service.
#pragma once

#include <string_view>

#include "ios/xpc/xpc.h"
#include "platform/base/error.h"

namespace ios::coredevice {

// The request for `feature` with its input, sent as device `deviceId`; each request gets a new
// random invocation identifier (fails only when the system's random source does).
ql::Result<xpc::Dict> BuildRequest(std::string_view deviceId, std::string_view feature, xpc::Dict input);

}  // namespace ios::coredevice
