// What of a device's bytes reaches the user-space stack: the packet reader cuts whole packets
// out of the device stream, and the filter refuses every packet the proxy's connections do not need
// and turns the TCP options the stack would misuse into NOPs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/io.h"

namespace ios::tunnel {

inline constexpr size_t kIPv6Header = 40;

// Whole IP packets out of a byte stream that carries them back to back (a read may hold part of
// a packet or several): IPv6 framed by its 40-byte header's payload length, IPv4 by its total
// length. A packet longer than mtu, or bytes that are no IP header, end the stream with an error.
class PacketReader {
 public:
  PacketReader(ql::io::Reader& r, uint32_t mtu);
  // The next packet (valid until the next call; the caller may rewrite it in place). End of
  // stream: the reader's error, or ErrUnexpectedEOF() inside a packet.
  ql::Result<std::span<uint8_t>> Next();

 private:
  ql::Status fill(size_t need);
  ql::io::Reader& r_;
  uint32_t mtu_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
};

// Why a packet from the device must not reach the user-space stack, or nullopt when it may: only
// IPv6 to the tunnel's own address, exactly as long as its header says, carrying TCP (6) or
// ICMPv6 (58) right after the fixed header with at least that protocol's header (20 / 8 bytes).
// The proxy needs nothing else, and the stack's own IPv6 input trusts extension headers.
// A TCP segment's options must be well formed: a data offset of 5 or more inside the segment,
// every option's length byte inside the options, at least 2 and within them, and MSS, window
// scale, SACK-permitted and timestamps of their fixed lengths. MSS, window scale and
// SACK-permitted count only on a SYN: elsewhere the filter rewrites them in place into NOPs (the
// TCP checksum adjusted to match), so a packet let through may differ from the one that came
// (and a refused one may be rewritten in part: it is dropped as it stands).
std::optional<std::string> inboundPacketRefusal(std::span<uint8_t> packet, std::span<const uint8_t, 16> address);

}  // namespace ios::tunnel
