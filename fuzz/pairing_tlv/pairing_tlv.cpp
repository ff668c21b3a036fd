// Arbitrary bytes as a TLV8 record from the device: every type read back, and what reads back
// whole is written again and must join to the same value.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ios/tunnel/pairing_tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ios::tunnel::tlvReader r(std::span<const uint8_t>(data, size));
  size_t total = 0;
  for (int t = 0; t < 256; ++t) {
    auto v = r.readCoalesced(static_cast<uint8_t>(t));
    if (!v) {
      if (v.error().Message().size() > 256) std::abort();
      continue;
    }
    // A value read back means an item of that type is there.
    if (!v->empty() && !r.contains(static_cast<uint8_t>(t))) std::abort();
    total += v->size();
    if (v->size() > size) std::abort();
    ios::tunnel::tlvBuffer b;
    b.writeData(static_cast<uint8_t>(t), *v);
    auto again = ios::tunnel::tlvReader(b.bytes()).readCoalesced(static_cast<uint8_t>(t));
    if (!again || *again != *v) std::abort();
  }
  if (total > size) std::abort();  // values never overlap
  return 0;
}
