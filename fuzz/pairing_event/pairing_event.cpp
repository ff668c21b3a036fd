// Arbitrary bytes as XPC messages from the device read as pairing events: what decodes must
// encode again and decode to the same record. The same bytes as the opened JSON of a listener
// reply: what is accepted has a port 1-65535 and a key that parses.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ios/tunnel/pairing_channel.h"
#include "ios/tunnel/pairing_crypto.h"
#include "ios/tunnel/pairing_service.h"

namespace {
class bytesConn final : public ios::tunnel::xpcConn {
 public:
  explicit bytesConn(std::span<const uint8_t> data) : r_(data) {}
  ql::Result<std::optional<ios::xpc::Dict>> ReceiveOnClientServerStream(const ql::Context&) override {
    auto m = TRY(ios::xpc::DecodeMessage(r_));
    return m.Body;
  }
  ql::Status Send(const ql::Context&, const std::optional<ios::xpc::Dict>&, uint32_t) override { return {}; }

 private:
  ios::xpc::BytesReader r_;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ios::tunnel;
  bytesConn conn(std::span<const uint8_t>(data, size));
  controlChannelReadWriter ch(conn);
  for (int i = 0; i < 4; ++i) {
    pairingData e;
    auto st = ch.readEvent(ql::Background(), e);
    if (!st) {
      if (st.error().Message().size() > 4096) std::abort();
      break;
    }
    pairingData back;
    if (!back.Decode(e.Encode()) || back.data != e.data || back.kind != e.kind || back.sendingHost != e.sendingHost ||
        back.startNewSession != e.startNewSession)
      std::abort();
  }
  auto payload = payloadFromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (payload) {
    auto r = readListenerReply(*payload);
    if (r && (r->Port < 1 || r->Port > 65535 || !parsePKIXPublicKey(r->DevicePublicKey))) std::abort();
    if (!r && r.error().Message().size() > 4096) std::abort();
  }
  return 0;
}
