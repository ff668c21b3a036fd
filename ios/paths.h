// Host-path helpers shared by the services that send files to a device.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace ios {

// True when the path can be inspected; false without error when it does not exist; false with
// the error for any other failure.
ql::Result<bool> PathExists(std::string_view path);

// Every "\" becomes "/"; when the result holds ":/", the part after the first ":/" (up to a further
// ":/", if any) is returned, which drops a drive letter.
std::string FixWindowsPaths(std::string_view path);

}  // namespace ios
