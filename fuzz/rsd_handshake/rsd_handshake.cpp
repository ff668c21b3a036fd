// Decodes arbitrary bytes as the device's first XPC message and reads it as the RSD handshake:
// UDID, message type and the service table with its ports.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ios/rsd.h"
#include "ios/xpc/xpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ios::xpc::BytesReader r(std::span<const uint8_t>(data, size));
  auto m = ios::xpc::DecodeMessage(r);
  if (!m || !m->Body) return 0;
  auto hs = ios::ParseHandshake(*m->Body);
  if (!hs) return 0;
  if (hs->Udid.empty()) std::abort();
  for (const auto& [name, entry] : hs->Services) {
    if (entry.Port > 65535) std::abort();
    auto p = hs->GetPort(name);
    if (!p || *p != int(entry.Port)) std::abort();
  }
  return 0;
}
