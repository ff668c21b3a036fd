// Property-list bytes on the wire: ToPlistBytes for every message this system writes, and the
// lockdown framing (4-byte big-endian length, then a property list) used by lockdown and every
// lockdown-started property-list service.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/net/net.h"
#include "platform/plist/mapping.h"
#include "platform/plist/plist.h"
#include "platform/plist/value.h"

namespace ios {

// Largest framed lockdown message accepted from a peer.
inline constexpr uint32_t kMaxFrameLength = 64u << 20;

// A message as an XML property list without indentation. Only records, dictionaries, lists,
// strings, numbers, booleans, byte strings and dates are accepted (checked when compiling).
template <typename T>
ql::plist::Bytes ToPlistBytes(const T& value) {
  std::string xml = ql::plist::EncodeXML(ql::plist::ToValue(value));
  return ql::plist::Bytes(xml.begin(), xml.end());
}

namespace detail {
// "ios::startSessionRequest": the name of a message's type, for trace lines.
template <typename T>
constexpr std::string_view TypeName() {
  std::string_view p = __PRETTY_FUNCTION__;
  auto start = p.find("T = ");
  if (start == std::string_view::npos) return "?";
  start += 4;
  auto end = p.find_first_of(";]", start);
  return p.substr(start, end - start);
}
// Length-prefixes an XML body; fails only for a body too large for the 32-bit length.
ql::Result<ql::plist::Bytes> Frame(ql::plist::Bytes body);
}  // namespace detail

class PlistCodec {
 public:
  // The message as ToPlistBytes gives it, preceded by its length (4 bytes, big-endian).
  template <typename T>
  ql::Result<ql::plist::Bytes> Encode(const T& message) const {
    ql::log::Tracef("Lockdown send {}", detail::TypeName<T>());
    return detail::Frame(ToPlistBytes(message));
  }
  // One framed message from reader, its property-list bytes undecoded. When ctx ends the reader
  // is shut down and the read fails with ctx's error.
  ql::Result<ql::plist::Bytes> Decode(const ql::Context& ctx, ql::net::Stream* reader) const;
};

// Whole framed messages over one stream. A read or write that waits past the end of its ctx shuts
// the stream down and fails with ctx's error under its own text.
class PlistCodecReadWriter {
 public:
  PlistCodecReadWriter(std::shared_ptr<ql::net::Stream> reader, std::shared_ptr<ql::net::Stream> writer)
      : r_(std::move(reader)), w_(std::move(writer)) {}

  template <typename T>
  ql::Status Write(const ql::Context& ctx, const T& message) {
    auto frame = PlistCodec().Encode(message);
    if (!frame) return ql::Fail(std::move(frame).error());
    return WriteFrame(ctx, *frame);
  }

  // Reads one message and decodes it (XML or binary) into target: a record, a plist::Value,
  // a Dict or any other mapped type.
  template <typename T>
  ql::Status Read(const ql::Context& ctx, T& target) {
    auto body = ReadFrame(ctx);
    if (!body) return ql::Fail(std::move(body).error());
    TRY_WRAP(ql::plist::UnmarshalInto(std::span<const uint8_t>(*body), target), "Read: failed to decode plist");
    return {};
  }

  // The framed write of an encoded message (length and body in one buffer).
  ql::Status WriteFrame(const ql::Context& ctx, std::span<const uint8_t> frame);
  // The body of one framed message.
  ql::Result<ql::plist::Bytes> ReadFrame(const ql::Context& ctx);

 private:
  std::shared_ptr<ql::net::Stream> r_;
  std::shared_ptr<ql::net::Stream> w_;
};

inline PlistCodecReadWriter NewPlistCodecReadWriter(std::shared_ptr<ql::net::Stream> reader,
                                                    std::shared_ptr<ql::net::Stream> writer) {
  return PlistCodecReadWriter(std::move(reader), std::move(writer));
}

}  // namespace ios
