/*
 * Carries messages as frames: a 4-byte big-endian length, then the body. Frame builds one in
 * memory, WriteFrame sends finished bytes, and Decode and ReadFrame each take one off a stream.
 * The three stream operations check ctx first, then bind it to the stream for the length of the
 * call. When a read fails, the stage it reached selects the error text.
 */
#include "ios/plist_codec.h"

#include <array>
#include <limits>

#include "platform/base/bytes.h"
#include "platform/base/io.h"

namespace ios {
namespace {

// The body's length from the 4-byte big-endian header, within the codec's limit.
ql::io::FrameLength BoundedLength(const char* tooLong) {
  // The lambda keeps only the pointer, so tooLong must outlive it; the callers pass literals. Its
  // placeholders take the length, then the limit. A length equal to the limit is accepted.
  return [tooLong](std::span<const uint8_t> header) -> ql::Result<size_t> {
    const uint32_t length = ql::io::GetBE32(header.data());
    if (length > kMaxFrameLength)
      return ql::Fail(ql::Errorf(fmt::runtime(tooLong), length, kMaxFrameLength));
    return size_t(length);
  };
}

}  // namespace

namespace detail {

ql::Result<ql::plist::Bytes> Frame(ql::plist::Bytes body) {
  // Without this check the cast below would wrap: a body of 2^32 + 5 bytes would announce a length
  // of 5.
  if (body.size() > std::numeric_limits<uint32_t>::max())
    return ql::Fail(ql::Errorf("lockdown message of {} bytes does not fit its length field", body.size()));
  const uint32_t n = uint32_t(body.size());
  ql::plist::Bytes out;
  out.reserve(body.size() + 4);
  // A body of 300 bytes is led by 00 00 01 2C.
  ql::io::AppendBE32(out, n);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace detail

ql::Result<ql::plist::Bytes> PlistCodec::Decode(const ql::Context& ctx, ql::net::Stream* reader) const {
  if (reader == nullptr) return ql::Fail("Reader was nil");
  TRY(ctx.Err());
  ql::net::ContextBinding bound(ctx, *reader);
  std::array<uint8_t, 4> header{};
  ql::plist::Bytes body;
  ql::io::FrameStage stage{};
  auto st = ql::io::ReadFrame(*reader, header, BoundedLength("lockdown Payload length {} exceeds the limit of {} bytes"),
                              body, &stage);
  if (!st) {
    const ql::Error cause = bound.Err(std::move(st).error());
    // Only a failure in the body has a complete header, from which the expected size can be
    // reported.
    if (stage != ql::io::FrameStage::Body) return ql::Fail(cause);
    return ql::Fail(ql::Prefixf(cause, "lockdown Payload had incorrect size: {} expected: {} original error: ",
                                body.size(), ql::io::GetBE32(header.data())));
  }
  return body;
}

ql::Status PlistCodecReadWriter::WriteFrame(const ql::Context& ctx, std::span<const uint8_t> frame) {
  TRY(ctx.Err());
  ql::net::ContextBinding bound(ctx, *w_);
  // One buffer, written until all of it is out: a short write is never silent loss.
  size_t written = 0;
  while (written < frame.size()) {
    auto n = bound.Check(w_->Write(frame.subspan(written)));
    if (!n) {
      // Fewer than four bytes out means that the length field itself is incomplete.
      if (written < 4) return ql::Fail(ql::Wrap(n.error(), "Write: failed to write message length"));
      return ql::Fail(std::move(n).error());
    }
    // A write that reports zero bytes without an error would otherwise keep this loop running
    // forever.
    if (*n == 0) return ql::Fail(ql::Errorf("Write: only {} bytes were written instead of {}", written, frame.size()));
    written += *n;
  }
  return {};
}

ql::Result<ql::plist::Bytes> PlistCodecReadWriter::ReadFrame(const ql::Context& ctx) {
  TRY(ctx.Err());
  ql::net::ContextBinding bound(ctx, *r_);
  std::array<uint8_t, 4> header{};
  ql::plist::Bytes body;
  ql::io::FrameStage stage{};
  auto st = ql::io::ReadFrame(*r_, header, BoundedLength("Read: message length {} exceeds the limit of {} bytes"),
                              body, &stage);
  if (st) return body;
  const ql::Error cause = bound.Err(std::move(st).error());
  switch (stage) {
    case ql::io::FrameStage::Header:
      return ql::Fail(ql::Wrap(cause, "Read: failed to read message length"));
    case ql::io::FrameStage::Length:
      return ql::Fail(cause);
    // Leaves the switch for the return below, which sets the bytes received against the length in
    // the header.
    case ql::io::FrameStage::Body:
      break;
  }
  return ql::Fail(ql::Wrapf(cause, "Read: wrong payload length. {} bytes were read instead of {}", body.size(),
                            ql::io::GetBE32(header.data())));
}

}  // namespace ios
