// What of a device's bytes reaches the user-space stack: whole packets cut out of the device
// stream, and the filter that lets through only what the proxy's connections need, with TCP
// options the stack would misuse turned into NOPs.
#include "ios/tunnel/inbound.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/bytes.h"

namespace ios::tunnel {

namespace {
constexpr size_t kIPv4MinHeader = 20;
}  // namespace

PacketReader::PacketReader(ql::io::Reader& r, uint32_t mtu) : r_(r), mtu_(mtu) {
  buf_.resize(std::max<size_t>(size_t(mtu) * 2, ql::io::kReadPiece));
}

ql::Status PacketReader::fill(size_t need) {
  if (end_ - start_ >= need) return {};
  if (buf_.size() - start_ < need) {  // move what is left to the front
    std::copy(buf_.begin() + ptrdiff_t(start_), buf_.begin() + ptrdiff_t(end_), buf_.begin());
    end_ -= start_;
    start_ = 0;
  }
  while (end_ - start_ < need) {
    auto n = r_.Read(std::span<uint8_t>(buf_).subspan(end_));
    if (!n) return ql::Fail(ql::io::EndOfRead(n.error(), end_ - start_));
    if (*n == 0) continue;
    end_ += *n;
  }
  return {};
}

ql::Result<std::span<uint8_t>> PacketReader::Next() {
  TRY(fill(1));
  const uint8_t version = buf_[start_] >> 4;
  size_t length = 0;
  if (version == 6) {
    TRY(fill(kIPv6Header));
    length = kIPv6Header + ql::io::GetBE16(&buf_[start_ + 4]);
  } else if (version == 4) {
    TRY(fill(kIPv4MinHeader));
    length = ql::io::GetBE16(&buf_[start_ + 2]);
    if (length < kIPv4MinHeader)
      return ql::Fail(ql::Errorf("IPv4 packet with a total length of {} bytes", length));
  } else {
    return ql::Fail(ql::Errorf("not an IP packet: the first byte is 0x{:02x}", buf_[start_]));
  }
  if (length > mtu_)
    return ql::Fail(ql::Errorf("packet of {} bytes is longer than the tunnel's MTU of {}", length, mtu_));
  TRY(fill(length));
  std::span<uint8_t> packet(&buf_[start_], length);
  start_ += length;
  if (start_ == end_) start_ = end_ = 0;
  return packet;
}

namespace {

constexpr uint8_t kOptEnd = 0, kOptNop = 1, kOptMss = 2, kOptWindowScale = 3, kOptSackPermitted = 4,
                  kOptTimestamps = 8;
constexpr uint8_t kTcpSyn = 0x02;

// The length an option of this kind must have, or 0 when any is allowed.
size_t fixedOptionLength(uint8_t kind) {
  switch (kind) {
    case kOptMss: return 4;
    case kOptWindowScale: return 3;
    case kOptSackPermitted: return 2;
    case kOptTimestamps: return 10;
    default: return 0;
  }
}

// Turns bytes [from, to) of the options into NOPs, with the checksum adjusted for the 16-bit
// words they fall in (RFC 1624: HC' = ~(~HC + ~m + m')). Never computed afresh, so a segment
// damaged on its way still fails the stack's check. Options start at an even offset and the
// header is a multiple of 4 bytes, so the words stay inside the header and off the checksum.
void neutralise(std::span<uint8_t> tcp, size_t from, size_t to) {
  const size_t first = from & ~size_t(1), last = (to + 1) & ~size_t(1);
  uint32_t sum = uint16_t(~ql::io::GetBE16(&tcp[16]));
  for (size_t i = first; i < last; i += 2) sum += uint16_t(~ql::io::GetBE16(&tcp[i]));
  std::fill(tcp.begin() + ptrdiff_t(from), tcp.begin() + ptrdiff_t(to), kOptNop);
  for (size_t i = first; i < last; i += 2) sum += ql::io::GetBE16(&tcp[i]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  ql::io::PutBE16(&tcp[16], uint16_t(~sum));
}

// The stack reads a TCP segment's options in every state and its walk trusts their lengths: it
// reads past the options when the last byte is a kind, and it applies an MSS option on any
// segment, so a device could shrink the MSS below segments already queued and fail one of the
// stack's assertions, which ends the process. So the walk here is strict, and MSS, window scale
// and SACK-permitted, which count only on a SYN, become NOPs elsewhere: the segment's ACK, window
// and data still count, as they would for a peer that ignores such options.
std::optional<std::string> tcpOptionsRefusal(std::span<uint8_t> tcp) {
  const size_t offset = tcp[12] >> 4, header = offset * 4;
  if (offset < 5) return fmt::format("TCP data offset {} is below 5", offset);
  if (header > tcp.size()) return fmt::format("TCP data offset {} runs past the {}-byte segment", offset, tcp.size());
  const bool syn = (tcp[13] & kTcpSyn) != 0;
  for (size_t at = 20; at < header;) {
    const uint8_t kind = tcp[at];
    if (kind == kOptEnd) break;  // the rest is padding
    if (kind == kOptNop) {
      ++at;
      continue;
    }
    if (at + 1 >= header) return fmt::format("TCP option {} has no length byte", kind);
    const size_t length = tcp[at + 1];
    if (length < 2) return fmt::format("TCP option {} has length {}", kind, length);
    if (at + length > header) return fmt::format("TCP option {} of {} bytes runs past the options", kind, length);
    if (const size_t fixed = fixedOptionLength(kind); fixed != 0 && length != fixed)
      return fmt::format("TCP option {} has length {}, not {}", kind, length, fixed);
    if (!syn && (kind == kOptMss || kind == kOptWindowScale || kind == kOptSackPermitted))
      neutralise(tcp, at, at + length);
    at += length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> inboundPacketRefusal(std::span<uint8_t> p, std::span<const uint8_t, 16> address) {
  constexpr uint8_t kTCP = 6, kICMPv6 = 58;
  if (p.empty() || (p[0] >> 4) != 6) return "not an IPv6 packet";
  if (p.size() < kIPv6Header) return fmt::format("{} bytes are shorter than the IPv6 header", p.size());
  const size_t payload = ql::io::GetBE16(&p[4]);
  if (p.size() - kIPv6Header != payload)
    return fmt::format("its payload length says {} bytes, {} came", payload, p.size() - kIPv6Header);
  if (!std::equal(address.begin(), address.end(), p.begin() + 24)) return "not for the tunnel's address";
  const uint8_t next = p[6];
  if (next == kTCP && payload < 20) return fmt::format("a TCP segment of {} bytes", payload);
  if (next == kICMPv6 && payload < 8) return fmt::format("an ICMPv6 message of {} bytes", payload);
  if (next != kTCP && next != kICMPv6) return fmt::format("next header {} is neither TCP nor ICMPv6", next);
  if (next == kTCP) return tcpOptionsRefusal(p.subspan(kIPv6Header));
  return std::nullopt;
}

}  // namespace ios::tunnel
