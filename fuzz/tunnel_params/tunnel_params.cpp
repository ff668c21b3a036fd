// Arbitrary bytes as the device's reply to the tunnel parameter exchange.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ios/tunnel/userspace_tunnel.h"

namespace {
// Reads the fuzzer's bytes, takes every write.
class replyStream final : public ql::net::Stream {
 public:
  explicit replyStream(std::span<const uint8_t> data) : r_(data) {}
  ql::Result<size_t> Read(std::span<uint8_t> buf) override { return r_.Read(buf); }
  ql::Result<size_t> Write(std::span<const uint8_t> buf) override { return buf.size(); }
  ql::Status Close() override { return {}; }
  ql::Status Shutdown(ql::net::ShutdownHow) override { return {}; }

 private:
  ql::io::BytesReader r_;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  replyStream s(std::span<const uint8_t>(data, size));
  auto p = ios::tunnel::exchangeCoreTunnelParameters(ql::Background(), s);
  if (p && size < 10 + size_t(data[9])) std::abort();  // a reply that was not all there
  if (!p && p.error().Message().size() > 2048) std::abort();  // error texts stay short
  return 0;
}
