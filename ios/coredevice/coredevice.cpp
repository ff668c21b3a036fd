/*
 * Wraps a feature's input in the dictionary of CoreDevice fields that the service calls send.
 */
#include "ios/coredevice/coredevice.h"

#include "platform/uuid/uuid.h"

namespace ios::coredevice {

ql::Result<xpc::Dict> BuildRequest(std::string_view deviceId, std::string_view feature, xpc::Dict input) {
  ql::Uuid invocation = TRY(ql::Uuid::NewRandom());
  // The three fields describe one version and must change together: the first 2 components, 348
  // and 1, give the string "348.1".
  xpc::Dict version{
      {"components", xpc::Array{uint64_t(348), uint64_t(1), uint64_t(0), uint64_t(0), uint64_t(0)}},
      {"originalComponentsCount", int64_t(2)},
      {"stringValue", "348.1"},
  };
  return xpc::Dict{
      {"CoreDevice.CoreDeviceDDIProtocolVersion", int64_t(0)},
      {"CoreDevice.action", xpc::Dict{}},
      {"CoreDevice.coreDeviceVersion", std::move(version)},
      {"CoreDevice.deviceIdentifier", deviceId},
      {"CoreDevice.featureIdentifier", feature},
      {"CoreDevice.input", std::move(input)},
      {"CoreDevice.invocationIdentifier", invocation.String()},
  };
}

}  // namespace ios::coredevice
