// The device end of a user-space tunnel played packet by packet on a socket pair: the test
// writes the segments a device would send (with checksums of its own) and waits for the stack's.
// Device fd00:1::1, host fd00:1::2, MTU 1500.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ios/tunnel/userspace_tunnel.h"
#include "ios/tunnel_connect.h"
#include "platform/base/bytes.h"
#include "platform/net/net.h"

namespace ql_tunnel_test {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

// The TCP or ICMPv6 checksum over the IPv6 pseudo-header and the payload of packet p, with the
// checksum field counted as it stands: 0 when a received packet's checksum is right.
inline uint16_t PayloadChecksum(const Bytes& p) {
  uint64_t sum = uint64_t(p.size() - 40) + p[6];
  for (size_t i = 8; i < 40; i += 2) sum += ql::io::GetBE16(&p[i]);
  for (size_t i = 40; i + 1 < p.size(); i += 2) sum += ql::io::GetBE16(&p[i]);
  if ((p.size() - 40) % 2) sum += uint16_t(p.back() << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// An IPv6 packet from `src` to `dst` carrying `payload` under next header `next`, its checksum
// (at payload offset `sumAt`) filled in.
inline Bytes Ip6(std::span<const uint8_t, 16> src, std::span<const uint8_t, 16> dst, uint8_t next, const Bytes& payload,
                 size_t sumAt) {
  Bytes p(40, 0);
  p[0] = 0x60;
  ql::io::PutBE16(&p[4], uint16_t(payload.size()));
  p[6] = next;
  p[7] = 64;
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  p.insert(p.end(), payload.begin(), payload.end());
  ql::io::PutBE16(&p[40 + sumAt], PayloadChecksum(p));
  return p;
}

struct Segment {
  uint16_t srcPort = 0, dstPort = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  Bytes options;  // a multiple of 4 bytes
  Bytes data;
};

inline Bytes TcpPayload(const Segment& s) {
  Bytes t(20, 0);
  ql::io::PutBE16(&t[0], s.srcPort);
  ql::io::PutBE16(&t[2], s.dstPort);
  ql::io::PutBE32(&t[4], s.seq);
  ql::io::PutBE32(&t[8], s.ack);
  t[12] = uint8_t(((20 + s.options.size()) / 4) << 4);
  t[13] = s.flags;
  ql::io::PutBE16(&t[14], s.window);
  t.insert(t.end(), s.options.begin(), s.options.end());
  t.insert(t.end(), s.data.begin(), s.data.end());
  return t;
}

// A TCP segment the stack sent.
struct Seen {
  uint16_t srcPort, dstPort;
  uint32_t seq, ack;
  uint8_t flags;
  uint16_t window;
  Bytes data;
};

inline std::optional<Seen> ParseTcp(const Bytes& p) {
  if (p.size() < 60 || p[6] != 6) return std::nullopt;
  const size_t off = size_t(p[52] >> 4) * 4;
  if (off < 20 || 40 + off > p.size()) return std::nullopt;
  return Seen{ql::io::GetBE16(&p[40]), ql::io::GetBE16(&p[42]), ql::io::GetBE32(&p[44]), ql::io::GetBE32(&p[48]),
              p[53], ql::io::GetBE16(&p[54]), Bytes(p.begin() + long(40 + off), p.end())};
}

class ScriptedDevice {
 public:
  ScriptedDevice() : dev_(*ql::net::ParseIP("fd00:1::1")), host_(*ql::net::ParseIP("fd00:1::2")) {}
  ~ScriptedDevice() {
    if (tunnel_.UserspaceTUN) (void)tunnel_.Close();
    if (device_) (void)device_->Close();
    if (reader_.joinable()) reader_.join();
  }
  ScriptedDevice(const ScriptedDevice&) = delete;
  ScriptedDevice& operator=(const ScriptedDevice&) = delete;

  // Starts the tunnel: "" or what failed.
  std::string Start() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "socketpair failed";
    auto hostEnd = std::make_shared<ql::net::Socket>(fds[0]);
    device_ = std::make_shared<ql::net::Socket>(fds[1]);
    const std::string reply =
        R"({"serverAddress":"fd00:1::1","serverRSDPort":58783,"clientParameters":)"
        R"({"address":"fd00:1::2","netmask":"ffff:ffff:ffff:ffff::","mtu":1500}})";
    Bytes frame = {'C', 'D', 'T', 'u', 'n', 'n', 'e', 'l', 0, uint8_t(reply.size())};
    frame.insert(frame.end(), reply.begin(), reply.end());
    if (!device_->WriteAll(frame)) return "writing the parameters failed";
    auto t = ios::tunnel::connectToUserspaceTunnelLockdown(ql::Background(), hostEnd, 0, ios::DeviceEntry{});
    if (!t) return "tunnel start: " + t.error().Message();
    tunnel_ = *t;
    uint8_t request[54];
    if (!ql::io::ReadFull(*device_, request)) return "reading the parameter request failed";
    reader_ = std::thread([this] { read(); });
    return "";
  }

  const ios::tunnel::Tunnel& Tunnel() const { return tunnel_; }

  // A proxy client aimed at the device's port.
  ql::Result<std::shared_ptr<ql::net::Socket>> Client(uint16_t port) const {
    auto c = TRY(ql::net::Dial("tcp", fmt::format("127.0.0.1:{}", tunnel_.UserspaceTUNPort)));
    auto pre = TRY(ios::UserspaceTUNPreamble::For("fd00:1::1", port));
    TRY(c->WriteAll(pre.Bytes()));
    return std::shared_ptr<ql::net::Socket>(std::move(c));
  }

  bool Send(const Bytes& packet) { return device_->WriteAll(packet).has_value(); }
  bool Send(const Segment& s) { return Send(Ip6(dev_, host_, 6, TcpPayload(s), 16)); }
  bool SendEcho(uint16_t id, uint16_t seq) {
    Bytes icmp(8, 0);
    icmp[0] = 128;
    ql::io::PutBE16(&icmp[4], id);
    ql::io::PutBE16(&icmp[6], seq);
    return Send(Ip6(dev_, host_, 58, icmp, 2));
  }

  // The next packet from the stack that `want` accepts (the others are passed over), or nullopt
  // when none comes within `within`.
  std::optional<Bytes> Next(const std::function<bool(const Bytes&)>& want,
                            std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + within;
    std::unique_lock lock(mu_);
    for (;;) {
      while (!packets_.empty()) {
        Bytes p = std::move(packets_.front());
        packets_.pop_front();
        if (want(p)) return p;
      }
      if (ended_ || (cv_.wait_until(lock, until) == std::cv_status::timeout && packets_.empty())) return std::nullopt;
    }
  }
  std::optional<Seen> NextTcp(const std::function<bool(const Seen&)>& want,
                              std::chrono::milliseconds within = std::chrono::seconds(10)) {
    auto p = Next([&](const Bytes& b) { auto s = ParseTcp(b); return s && want(*s); }, within);
    if (!p) return std::nullopt;
    return ParseTcp(*p);
  }
  bool EchoAnswered(uint16_t id, uint16_t seq) {
    return Next([&](const Bytes& p) {
             return p.size() >= 48 && p[6] == 58 && p[40] == 129 && ql::io::GetBE16(&p[44]) == id &&
                    ql::io::GetBE16(&p[46]) == seq;
           }).has_value();
  }

 private:
  void read() {
    ios::tunnel::PacketReader r(*device_, 1500);
    for (;;) {
      auto p = r.Next();
      std::lock_guard lock(mu_);
      if (!p) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      packets_.emplace_back(p->begin(), p->end());
      cv_.notify_all();
    }
  }

  std::array<uint8_t, 16> dev_, host_;
  std::shared_ptr<ql::net::Socket> device_;
  ios::tunnel::Tunnel tunnel_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> packets_;
  bool ended_ = false;
};

// A connection from a proxy client to the scripted device's port 8080, through its handshake:
// the SYN-ACK carries `synOptions` and announces `window`.
struct ScriptedConnection {
  std::shared_ptr<ql::net::Socket> client;
  uint16_t hostPort = 0;
  uint32_t hostNext = 0;                    // the stack's next sequence number
  static constexpr uint32_t kDeviceISS = 7000;
  uint32_t deviceNext = kDeviceISS + 1;

  Segment Reply(uint8_t flags, uint16_t window, Bytes options = {}, Bytes data = {}) const {
    return {8080, hostPort, deviceNext, hostNext, flags, window, std::move(options), std::move(data)};
  }
};

// "" with the connection established, or what went wrong.
inline std::string Connect(ScriptedDevice& d, ScriptedConnection& c, const Bytes& synOptions, uint16_t window) {
  auto client = d.Client(8080);
  if (!client) return "proxy client: " + client.error().Message();
  c.client = *client;
  auto syn = d.NextTcp([](const Seen& s) { return s.dstPort == 8080 && s.flags == kSyn; });
  if (!syn) return "no SYN from the stack";
  c.hostPort = syn->srcPort;
  c.hostNext = syn->seq + 1;
  Segment synAck = c.Reply(kSyn | kAck, window, synOptions);
  synAck.seq = ScriptedConnection::kDeviceISS;
  if (!d.Send(synAck)) return "sending the SYN-ACK failed";
  auto ack = d.NextTcp([&](const Seen& s) { return s.srcPort == c.hostPort && (s.flags & kAck); });
  if (!ack || ack->ack != c.deviceNext) return "the stack did not acknowledge the SYN-ACK";
  return "";
}

}  // namespace ql_tunnel_test
