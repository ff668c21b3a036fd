// What of a device's bytes reaches the user-space stack: whole packets cut out of the device
// stream, and the filter that lets through only what the proxy's connections need.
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

ql::Result<std::span<const uint8_t>> PacketReader::Next() {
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
  std::span<const uint8_t> packet(&buf_[start_], length);
  start_ += length;
  if (start_ == end_) start_ = end_ = 0;
  return packet;
}

std::optional<std::string> inboundPacketRefusal(std::span<const uint8_t> p, std::span<const uint8_t, 16> address) {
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
  return std::nullopt;
}

}  // namespace ios::tunnel
