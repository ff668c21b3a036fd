// Feeds arbitrary bytes to the HTTP/2 client as the peer's side of the connection: the opening,
// then reads of both streams through the frame reader, flow-control accounting and SETTINGS
// answers, until the input runs out or an error ends the connection.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "ios/http/http.h"
#include "platform/base/log.h"

namespace {

// The peer's bytes come from the input; what we write goes nowhere.
class InputStream final : public ql::net::Stream {
 public:
  explicit InputStream(std::span<const uint8_t> in) : in_(in) {}
  ql::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= in_.size()) return ql::Fail(ql::ErrEndOfStream());
    size_t n = std::min(buf.size(), in_.size() - pos_);
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  ql::Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (closed_) return ql::Fail(ql::ErrClosed());
    return buf.size();
  }
  ql::Status Close() override {
    closed_ = true;
    return {};
  }
  ql::Status Shutdown(ql::net::ShutdownHow) override { return {}; }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

// The warning for a first frame that is not SETTINGS would flood the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ql::log::SetLevel(ql::log::Level::kError);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ios::http;
  // The first byte picks the read sizes, so partial and buffered reads are both reached.
  if (size < 1) return 0;
  const uint8_t pattern = data[0];
  auto stream = std::make_shared<InputStream>(std::span(data + 1, size - 1));
  auto h = NewHttpConnection(ql::Context::Background(), stream);
  if (!h) return 0;
  uint8_t buf[4096];
  for (int i = 0; i < 64; ++i) {
    size_t n = 1 + ((pattern >> (i % 8)) & 1 ? 7 : 700) % sizeof buf;
    auto r = (i + pattern) % 3 == 0 ? (*h)->ReadServerClientStream(ql::Context::Background(), std::span(buf, n))
                                    : (*h)->ReadClientServerStream(ql::Context::Background(), std::span(buf, n));
    if (!r) break;
    (void)(*h)->WriteClientServerStream(ql::Context::Background(), std::span(buf, n));
  }
  return 0;
}
