// Feeds arbitrary bytes to the non-blocking DTX decoder, as the connection does with its buffer:
// decode messages from the front until it asks for more, reassembling fragments on the way.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "ios/dtx_codec/dtx.h"
#include "platform/base/log.h"

using namespace ios::dtx;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ql::log::SetLevel(ql::log::Level::kError);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> rest(data, size);
  std::optional<FragmentDecoder> frag;
  for (int i = 0; i < 16 && !rest.empty(); ++i) {
    auto d = DecodeNonBlocking(rest);
    if (!d) break;
    if (d->remaining.size() >= rest.size()) std::abort();  // every message consumes bytes
    rest = d->remaining;
    Message& m = d->message;
    (void)m.String();
    (void)m.Auxiliary.String();
    (void)BuildAckMessage(m);
    if (m.IsFirstFragment()) {
      frag.emplace(m);
    } else if (m.IsFragment() && frag) {
      frag->AddFragment(m);
      if (frag->finished()) {
        if (auto joined = frag->Extract()) (void)DecodeNonBlocking(*joined);
        frag.reset();
      }
    } else if (!m.IsFragment()) {
      // What was decoded must encode again when its arguments are of the written kinds.
      auto again = Encode(m.Identifier, m.ConversationIndex, m.ChannelCode, m.ExpectsReply,
                          MessageType(m.PayloadHeader.MessageType), {}, m.Auxiliary);
      if (again && again->size() < 48) std::abort();
    }
  }
  // The blocking reader over the same bytes.
  BytesReader r(std::span<const uint8_t>(data, size));
  for (int i = 0; i < 16 && r.Remaining() > 0; ++i)
    if (!ReadMessage(r)) break;
  return 0;
}
