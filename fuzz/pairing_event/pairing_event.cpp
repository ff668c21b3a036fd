// Arbitrary bytes as XPC messages from the device read as pairing events: what decodes must
// encode again and decode to the same record.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ios/tunnel/pairing_channel.h"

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
  return 0;
}
