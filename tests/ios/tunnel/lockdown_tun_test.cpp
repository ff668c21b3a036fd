// The lockdown TUN route's forwarders over scripted streams and an in-memory device, and the
// start's checks of the device's answer (no TUN device is made for those).
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "ios/tunnel/lockdown_tun.h"
#include "ios/tunnel/userspace_tunnel.h"
#include "platform/base/bytes.h"
#include "tests/ios/tunnel/tun_device_fake.h"

namespace ios::tunnel {
namespace {

using ql_tunnel_test::MemoryTun;
using Bytes = std::vector<uint8_t>;

Bytes packet(size_t payload, uint8_t first = 0x60, uint8_t fill = 0) {
  Bytes p(40 + payload, fill);
  p[0] = first;
  ql::io::PutBE16(&p[4], uint16_t(payload));
  p[6] = 59;  // no next header
  for (size_t i = 40; i < p.size(); ++i) p[i] = uint8_t(fill + i);
  return p;
}

Bytes prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Gives the stream in the pieces listed (each one read's worth at most), then the end.
class piecesReader final : public ql::io::Reader {
 public:
  piecesReader(const Bytes& all, std::vector<size_t> cuts) : all_(all), cuts_(std::move(cuts)) {}
  ql::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (at_ == all_.size()) return ql::Fail(ql::ErrEndOfStream());
    size_t end = all_.size();
    while (next_ < cuts_.size() && cuts_[next_] <= at_) ++next_;
    if (next_ < cuts_.size()) end = cuts_[next_];
    const size_t n = std::min(end - at_, buf.size());
    std::copy_n(all_.begin() + long(at_), n, buf.begin());
    at_ += n;
    ++reads;
    return n;
  }
  int reads = 0;

 private:
  const Bytes& all_;
  std::vector<size_t> cuts_;
  size_t at_ = 0, next_ = 0;
};

struct Adapter {
  explicit Adapter(int mtu) : dev(std::make_shared<MemoryTun>(mtu)), wrapper(*ql::tun::initTUNwrapper(dev)) {}
  std::shared_ptr<MemoryTun> dev;
  std::shared_ptr<ql::tun::tunWrapper> wrapper;
};

// Packets cut across reads and several in one read come out whole, one adapter write each, for an
// MTU above what a 4096-byte buffer holds too; the stream's end (or what breaks it) ends the
// forwarder with its text and nothing of a broken packet reaches the adapter.
TEST(ForwardTCPToInterface, FramesByTheHeaderAndEndsOnBadInput) {
  struct Case {
    const char* name;
    uint32_t mtu;
    Bytes tail;  // after the three good packets
    const char* error;
  };
  const Case cases[] = {
      {"clean end", 1280, {}, "failed to read IPv6 header: EOF"},
      {"end in a header", 1280, Bytes(17, 0x60), "failed to read IPv6 header: unexpected EOF"},
      {"end in a payload", 1280, prefix(packet(100), 90),
       "failed to read payload of length 100: unexpected EOF"},
      {"traffic class", 1280, packet(8, 0x61), "not an IPv6 packet. expected 0x60, but got 0x61"},
      {"IPv4", 1280, packet(8, 0x45), "not an IPv6 packet. expected 0x60, but got 0x45"},
      {"over the MTU", 1280, packet(1281), "payload length 1281 is above the MTU of 1280"},
      {"large MTU", 9000, packet(9001), "payload length 9001 is above the MTU of 9000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes a = packet(100, 0x60, 1), b = packet(c.mtu, 0x60, 2), e = packet(0, 0x60, 3);
    const Bytes all = concat({a, b, e, c.tail});
    // a in three reads, b's start in a's last read, the rest of b with e and the tail in one.
    piecesReader r(all, {7, 50, a.size() + 10});
    Adapter ad(int(c.mtu));
    auto st = forwardTCPToInterface(ql::Background(), c.mtu, r, *ad.wrapper);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(ad.dev->Written(), (std::vector<Bytes>{a, b, e}));
  }
}

TEST(ForwardTCPToInterface, EndsQuietlyWithItsContextAndFailsOnAClosedAdapter) {
  const Bytes a = packet(10);
  {
    auto [ctx, cancel] = ql::WithCancel(ql::Background());
    cancel();
    piecesReader r(a, {});
    Adapter ad(1280);
    EXPECT_TRUE(forwardTCPToInterface(ctx, 1280, r, *ad.wrapper));
    EXPECT_TRUE(ad.dev->Written().empty());
  }
  piecesReader r(a, {});
  Adapter ad(1280);
  ASSERT_TRUE(ad.wrapper->Close());
  auto st = forwardTCPToInterface(ql::Background(), 1280, r, *ad.wrapper);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "could not flush packet: tun device is closed");
}

class failingWriter final : public ql::io::Writer {
 public:
  ql::Status WriteAll(std::span<const uint8_t>) override { return ql::Fail(ql::Error("broken pipe")); }
};

// One stream write per adapter packet (cut to the MTU); the adapter's end or the stream's ends it.
TEST(ForwardTUNToDevice, OneWritePerPacket) {
  Adapter ad(1280);
  ad.dev->incoming = {packet(60), packet(1400), packet(0)};
  ql::io::BytesWriter out;
  auto st = forwardTUNToDevice(ql::Background(), 1280, *ad.wrapper, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "could not read packet. tun device is closed");
  EXPECT_EQ(out.writeSizes, (std::vector<size_t>{100, 1280, 40}));
  const Bytes big = packet(1400);
  EXPECT_TRUE(std::equal(out.bytes.begin() + 100, out.bytes.begin() + 1380, big.begin()));

  Adapter ad2(1280);
  ad2.dev->incoming = {packet(60)};
  failingWriter broken;
  st = forwardTUNToDevice(ql::Background(), 1280, *ad2.wrapper, broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "could not write packet. broken pipe");

  auto [ctx, cancel] = ql::WithCancel(ql::Background());
  cancel();
  Adapter ad3(1280);
  ad3.dev->incoming = {packet(60)};
  EXPECT_TRUE(forwardTUNToDevice(ctx, 1280, *ad3.wrapper, out));
}

// The device's answer is checked before anything reaches a system command; the stream is closed.
TEST(LockdownTunStart, RefusesAnUnusableAnswer) {
  struct Case {
    std::string reply;
    std::string error;
  };
  auto reply = [](std::string server, std::string client, std::string mtu) {
    return fmt::format(R"({{"serverAddress":"{}","serverRSDPort":58783,"clientParameters":{{"address":"{}","mtu":{}}}}})",
                       server, client, mtu);
  };
  const Case cases[] = {
      {reply("fd00:1::1", "fd00:1::2", "0"), "could not setup tunnel interface. setupTunnelInterface: MTU size is zero"},
      {reply("fd00:1::1", "fd00:1::2", "65536"),
       "could not setup tunnel interface. setupTunnelInterface: MTU size 65536 is above 65535"},
      {reply("fd00:1::1", "10.0.0.2", "1280"),
       "could not setup tunnel interface. setupTunnelInterface: the client address '10.0.0.2' is not an IPv6 address"},
      {reply("fd00:1::1", "fd00:1::2 dev lo", "1280"),
       "could not setup tunnel interface. setupTunnelInterface: the client address 'fd00:1::2 dev lo' is not an IPv6 address"},
      {reply("fd00:1::1", "fe80::2%eth0", "1280"),
       "could not setup tunnel interface. setupTunnelInterface: the client address 'fe80::2%eth0' is not an IPv6 address"},
      {reply("device", "fd00:1::2", "1280"),
       "could not setup tunnel interface. the device address 'device' is not an IPv6 address"},
      {R"({"serverAddress":7})", "could not exchange tunnel parameters. tunnel parameters: ServerAddress is not a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto host = std::make_shared<ql::net::Socket>(fds[0]);
    ql::net::Socket device(fds[1]);
    std::thread dev([&] {
      uint8_t request[54];
      if (!ql::io::ReadFull(device, request)) return;
      Bytes frame = {'C', 'D', 'T', 'u', 'n', 'n', 'e', 'l', 0, uint8_t(c.reply.size())};
      frame.insert(frame.end(), c.reply.begin(), c.reply.end());
      (void)device.WriteAll(frame);
    });
    auto t = connectToTunnelLockdown(ql::Background(), host, DeviceEntry{});
    dev.join();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), c.error);
    uint8_t b;
    auto n = device.Read(std::span<uint8_t>(&b, 1));
    EXPECT_FALSE(n) << "the stream was left open";
  }
}

}  // namespace
}  // namespace ios::tunnel
