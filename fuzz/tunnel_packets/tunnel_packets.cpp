// Arbitrary bytes as the device stream of a tunnel: the first two bytes pick the MTU, the rest
// is framed into packets as the inbound pump frames them.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ios/tunnel/userspace_tunnel.h"
#include "platform/base/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t mtu = 1 + ql::io::GetBE16(data);
  ql::io::BytesReader r(std::span<const uint8_t>(data + 2, size - 2));
  ios::tunnel::PacketReader framer(r, mtu);
  size_t total = 0;
  for (;;) {
    auto p = framer.Next();
    if (!p) break;
    total += p->size();
    if (p->size() > mtu || total > size - 2) std::abort();
    const uint8_t version = (*p)[0] >> 4;
    if (version == 6 && (p->size() < 40 || p->size() != 40u + ql::io::GetBE16(p->data() + 4))) std::abort();
    if (version == 4 && (p->size() < 20 || p->size() != ql::io::GetBE16(p->data() + 2))) std::abort();
    if (version != 4 && version != 6) std::abort();
  }
  return 0;
}
