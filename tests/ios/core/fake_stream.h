// An in-memory stream for unit tests: serves scripted input, records what is written, and can
// write in small pieces or fail after a number of bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/net.h"

namespace ios_test {

class FakeStream : public ql::net::Stream {
 public:
  explicit FakeStream(std::vector<uint8_t> input = {}) : input_(std::move(input)) {}

  void AddInput(std::span<const uint8_t> bytes) { input_.insert(input_.end(), bytes.begin(), bytes.end()); }
  void AddInput(std::string_view bytes) { input_.insert(input_.end(), bytes.begin(), bytes.end()); }

  ql::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (closed_) return ql::Fail(ql::ErrClosed());
    if (pos_ >= input_.size()) return ql::Fail(ql::ErrEndOfStream());
    size_t n = std::min({buf.size(), input_.size() - pos_, readPiece});
    std::copy_n(input_.begin() + long(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

  ql::Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (closed_) return ql::Fail(ql::ErrClosed());
    if (output.size() >= failAfter) return ql::Fail("write: broken pipe");
    size_t n = std::min({buf.size(), writePiece, failAfter - output.size()});
    output.insert(output.end(), buf.begin(), buf.begin() + long(n));
    ++writeCalls;
    return n;
  }

  ql::Status Close() override {
    closed_ = true;
    ++closeCalls;
    return {};
  }
  ql::Status Shutdown(ql::net::ShutdownHow) override { return {}; }

  bool Closed() const { return closed_; }
  std::string OutputText() const { return std::string(output.begin(), output.end()); }

  std::vector<uint8_t> output;
  size_t writePiece = std::numeric_limits<size_t>::max();  // most bytes taken per Write
  size_t readPiece = std::numeric_limits<size_t>::max();   // most bytes given per Read
  size_t failAfter = std::numeric_limits<size_t>::max();   // writes fail once this many are out
  int writeCalls = 0;
  int closeCalls = 0;

 private:
  std::vector<uint8_t> input_;
  size_t pos_ = 0;
  bool closed_ = false;
};

inline std::vector<uint8_t> LE32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// A usbmux message as the daemon would send it.
inline std::vector<uint8_t> MuxFrame(std::string_view payload, uint32_t tag = 1, long lengthOverride = -1) {
  std::vector<uint8_t> out;
  uint32_t length = lengthOverride >= 0 ? uint32_t(lengthOverride) : uint32_t(payload.size() + 16);
  for (uint32_t v : {length, 1u, 8u, tag}) {
    auto b = LE32(v);
    out.insert(out.end(), b.begin(), b.end());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace ios_test
