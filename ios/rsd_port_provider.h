// The service-name-to-port table of a device's remote service discovery (reached through a tunnel).
#pragma once

#include <string_view>

#include "platform/base/error.h"

namespace ios {

class RsdPortProvider {
 public:
  virtual ~RsdPortProvider() = default;
  // The device port of a named service, or an error when the device offers no such service.
  virtual ql::Result<int> GetPort(std::string_view serviceName) const = 0;
};

}  // namespace ios
