// Decodes arbitrary bytes as XPC messages; whatever decodes must encode again and decode to the
// same body.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ios/xpc/xpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ios::xpc;
  BytesReader r(std::span<const uint8_t>(data, size));
  // Kept from one message to the next, as a connection keeps them.
  Bytes in, out;
  for (int i = 0; i < 4 && r.Remaining() > 0; ++i) {
    auto m = DecodeMessage(r, in);
    if (!m) break;
    BytesWriter w;
    // Decoded values may hold a FileTransfer, which has no encoding; everything else must round-trip.
    if (!EncodeMessage(w, m->Flags, m->Body ? &*m->Body : nullptr, m->Id, out)) continue;
    BytesReader again(w.bytes);
    auto back = DecodeMessage(again);
    if (!back || back->Flags != m->Flags || back->Body.has_value() != m->Body.has_value()) std::abort();
    if (m->Body && !(ToString(Value(*back->Body)) == ToString(Value(*m->Body)))) std::abort();
    // The kept buffer changes nothing on the wire.
    BytesWriter plain;
    if (!EncodeMessage(plain, *m) || plain.bytes != w.bytes) std::abort();
  }
  return 0;
}
