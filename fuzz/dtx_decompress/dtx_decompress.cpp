// Arbitrary bytes as an LZ4 "bv41" stream: errors are fine, crashes and wrong sizes are not.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ios/dtx_codec/dtx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto out = ios::dtx::Decompress(std::span<const uint8_t>(data, size));
  if (out && size >= 4) {
    uint32_t announced = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
    if (out->size() != announced) std::abort();
  }
  return 0;
}
