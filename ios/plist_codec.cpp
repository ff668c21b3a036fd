#include "ios/plist_codec.h"

#include <array>
#include <limits>

#include "platform/base/bytes.h"
#include "platform/base/io.h"

namespace ios {
namespace {

// The 4-byte length; a failure is the stream's error.
ql::Result<uint32_t> ReadLength(ql::net::Stream& r) {
  std::array<uint8_t, 4> len{};
  if (auto st = ql::io::ReadFull(r, len); !st) return ql::Fail(std::move(st).error());
  return ql::io::GetBE32(len.data());
}

}  // namespace

ql::Status ReadExactly(ql::net::Stream& stream, size_t n, ql::plist::Bytes& out) {
  return ql::io::ReadN(stream, n, out);
}

namespace detail {

ql::Result<ql::plist::Bytes> Frame(ql::plist::Bytes body) {
  if (body.size() > std::numeric_limits<uint32_t>::max())
    return ql::Fail(ql::Errorf("lockdown message of {} bytes does not fit its length field", body.size()));
  const uint32_t n = uint32_t(body.size());
  ql::plist::Bytes out;
  out.reserve(body.size() + 4);
  ql::io::AppendBE32(out, n);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace detail

ql::Result<ql::plist::Bytes> PlistCodec::Decode(const ql::Context& ctx, ql::net::Stream* reader) const {
  if (reader == nullptr) return ql::Fail("Reader was nil");
  ql::net::ContextBinding bound(ctx, *reader);
  TRY(bound.Err());
  const uint32_t length = TRY(bound.Check(ReadLength(*reader)));
  if (length > kMaxFrameLength)
    return ql::Fail(ql::Errorf("lockdown Payload length {} exceeds the limit of {} bytes", length, kMaxFrameLength));
  ql::plist::Bytes body;
  if (auto st = ReadExactly(*reader, length, body); !st) {
    const ql::Error cause = bound.Err(std::move(st).error());
    return ql::Fail(ql::Wrapf(cause, "lockdown Payload had incorrect size: {} expected: {} original error: {}",
                              body.size(), length, cause.Message()));
  }
  return body;
}

ql::Status PlistCodecReadWriter::WriteFrame(const ql::Context& ctx, std::span<const uint8_t> frame) {
  ql::net::ContextBinding bound(ctx, *w_);
  TRY(bound.Err());
  // One buffer, written until all of it is out: a short write is never silent loss.
  size_t written = 0;
  while (written < frame.size()) {
    auto n = bound.Check(w_->Write(frame.subspan(written)));
    if (!n) {
      if (written < 4)
        return ql::Fail(ql::Wrapf(n.error(), "Write: failed to write message length: {}", n.error().Message()));
      return ql::Fail(std::move(n).error());
    }
    if (*n == 0) return ql::Fail(ql::Errorf("Write: only {} bytes were written instead of {}", written, frame.size()));
    written += *n;
  }
  return {};
}

ql::Result<ql::plist::Bytes> PlistCodecReadWriter::ReadFrame(const ql::Context& ctx) {
  ql::net::ContextBinding bound(ctx, *r_);
  TRY(bound.Err());
  auto length = bound.Check(ReadLength(*r_));
  if (!length)
    return ql::Fail(ql::Wrapf(length.error(), "Read: failed to read message length: {}", length.error().Message()));
  if (*length > kMaxFrameLength)
    return ql::Fail(ql::Errorf("Read: message length {} exceeds the limit of {} bytes", *length, kMaxFrameLength));
  ql::plist::Bytes body;
  if (auto st = bound.Check(ReadExactly(*r_, *length, body)); !st)
    return ql::Fail(ql::Wrapf(st.error(), "Read: wrong payload length. {} bytes were read instead of {}", body.size(),
                              *length));
  return body;
}

}  // namespace ios
