// Keyed archives from a device: Unarchive must return a value or an error, never crash, hang or
// run out of memory. Whatever it returns must print and archive without trouble.
#include <cstddef>
#include <cstdint>

#include "ios/nskeyedarchiver/archiver.h"
#include "platform/base/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ql::log::SetLevel(ql::log::Level::kError);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ios::nskeyedarchiver;
  auto roots = Unarchive(std::span<const uint8_t>(data, size));
  if (!roots) return 0;
  for (const Value& v : *roots) {
    (void)ToText(v);
    (void)ToJson(v);
    (void)TypeName(v);
    (void)ArchiveBin(v);
  }
  return 0;
}
