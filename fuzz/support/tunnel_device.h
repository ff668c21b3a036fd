// What the tunnel fuzz targets share: a user-space tunnel started on a socket pair whose other end
// plays the device, and the checksum a device's segment or echo must carry to reach the stack.
#pragma once

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ios/tunnel/userspace_tunnel.h"
#include "platform/base/bytes.h"
#include "platform/net/net.h"

namespace ql_fuzz {

// The TCP (6) or ICMPv6 (58) checksum of an IPv6 packet with no extension headers, written in
// place; other packets, and those too short to hold the field, stay as they are.
inline void FixChecksum(std::vector<uint8_t>& p) {
  const uint8_t next = p[6];
  const size_t payload = p.size() - 40;
  const size_t at = next == 6 ? 16 : next == 58 ? 2 : 0;
  if (at == 0 || payload < at + 2) return;
  p[40 + at] = p[41 + at] = 0;
  uint64_t sum = payload + next;
  for (size_t i = 8; i < 40; i += 2) sum += ql::io::GetBE16(&p[i]);
  for (size_t i = 40; i + 1 < p.size(); i += 2) sum += ql::io::GetBE16(&p[i]);
  if (payload % 2) sum += uint16_t(p.back() << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  ql::io::PutBE16(&p[40 + at], uint16_t(~sum));
}

struct SocketPairTunnel {
  std::shared_ptr<ql::net::Socket> device;  // the device's end of the tunnel's stream
  ios::tunnel::Tunnel tunnel;
};

// Starts a tunnel whose device answers the parameter exchange with `deviceAddress`, `hostAddress`
// and an MTU of 1500, and reads the host's request off the device's end. Aborts when it cannot.
inline SocketPairTunnel StartSocketPairTunnel(const char* deviceAddress, const char* hostAddress,
                                              const ios::tunnel::proxyOptions& options = {}) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  auto hostEnd = std::make_shared<ql::net::Socket>(fds[0]);
  SocketPairTunnel out;
  out.device = std::make_shared<ql::net::Socket>(fds[1]);
  const std::string reply = std::string(R"({"serverAddress":")") + deviceAddress +
                            R"(","serverRSDPort":58783,"clientParameters":{"address":")" + hostAddress +
                            R"(","netmask":"ffff:ffff:ffff:ffff::","mtu":1500}})";
  std::vector<uint8_t> frame = {'C', 'D', 'T', 'u', 'n', 'n', 'e', 'l', 0, uint8_t(reply.size())};
  frame.insert(frame.end(), reply.begin(), reply.end());
  if (!out.device->WriteAll(frame)) std::abort();
  auto t = ios::tunnel::connectToUserspaceTunnelLockdown(ql::Background(), hostEnd, 0, ios::DeviceEntry{}, options);
  if (!t) {
    std::fprintf(stderr, "tunnel start failed: %s\n", t.error().Message().c_str());
    std::abort();
  }
  out.tunnel = *t;
  uint8_t request[54];
  if (!ql::io::ReadFull(*out.device, request)) std::abort();
  return out;
}

}  // namespace ql_fuzz
