// The user-space stack's inbound path against every kind of short packet a device can send,
// while a transfer runs through the same tunnel, and against a segment whose options end in a
// kind. In the normal build lwIP is not instrumented but takes every buffer from malloc: this
// binary runs under valgrind (see CMakeLists.txt), which sees its reads.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "ios/tunnel/userspace_tunnel.h"
#include "ios/tunnel_connect.h"
#include "tests/ios/tunnel/kernel_device.h"
#include "tests/ios/tunnel/scripted_device.h"

namespace ios::tunnel {
namespace {

using ql_tunnel_test::DeviceNamespace;
using ql_tunnel_test::TunRelay;

TEST(InboundUnderValgrind, EveryNextHeaderAndShortPayloadWhileATransferRuns) {
  if (std::string why = ql_tunnel_test::CannotMakeTun(); !why.empty()) GTEST_SKIP() << why;
  std::vector<uint8_t> file(256 << 10);
  std::minstd_rand rng(7);
  for (auto& b : file) b = uint8_t(rng());
  DeviceNamespace ns("v");
  ASSERT_EQ(ns.Create(file), "");
  TunRelay relay(ns, 9, 1500);
  ASSERT_EQ(relay.Create(), "");
  ios::DeviceEntry entry;
  auto t = connectToUserspaceTunnelLockdown(ql::Background(), relay.Connect(), 0, entry);
  ASSERT_TRUE(t.has_value()) << t.error().Message();

  auto get = [&]() -> std::vector<uint8_t> {
    auto c = ql::net::Dial("tcp", fmt::format("127.0.0.1:{}", t->UserspaceTUNPort));
    if (!c) return {};
    auto pre = UserspaceTUNPreamble::For(relay.DeviceAddress(), 8080);
    if (!pre || !(*c)->WriteAll(pre->Bytes())) return {};
    std::vector<uint8_t> body;
    std::string why = ql_tunnel_test::HttpGet(**c, "/file", body);
    EXPECT_EQ(why, "");
    return body;
  };

  // From the device to the host's address: next header 0..255, payload 0..60 bytes of noise.
  const auto src = *ql::net::ParseIP(relay.DeviceAddress());
  const auto dst = *ql::net::ParseIP(relay.HostAddress());
  size_t injected = 0;
  std::thread injector([&] {
    std::minstd_rand noise(11);
    for (int nh = 0; nh < 256; ++nh) {
      for (size_t len = 0; len <= 60; ++len) {
        std::vector<uint8_t> p(40 + len);
        p[0] = 0x60;
        ql::io::PutBE16(&p[4], uint16_t(len));
        p[6] = uint8_t(nh);
        p[7] = 64;
        std::copy(src.begin(), src.end(), p.begin() + 8);
        std::copy(dst.begin(), dst.end(), p.begin() + 24);
        for (size_t i = 40; i < p.size(); ++i) p[i] = uint8_t(noise());
        if (!relay.Inject(p)) return;
        ++injected;
      }
    }
  });
  std::vector<uint8_t> during = get();
  injector.join();
  EXPECT_EQ(injected, 256u * 61u);
  EXPECT_EQ(during, file);
  // And after all of them the tunnel still carries traffic.
  EXPECT_EQ(get(), file);
  EXPECT_FALSE(t->Ended());
  EXPECT_TRUE(t->Close().has_value());
}

// The stack's option walk reads a length byte after a kind without looking at the options' end:
// with the kind last and no data, that byte is past the packet.
TEST(InboundUnderValgrind, OptionsEndingInAKindOnAnOpenConnection) {
  using namespace ql_tunnel_test;
  ScriptedDevice d;
  ASSERT_EQ(d.Start(), "");
  ScriptedConnection c;
  ASSERT_EQ(Connect(d, c, {2, 4, 0x05, 0xa0}, 65535), "");
  ASSERT_TRUE(d.Send(c.Reply(kAck, 65535, {1, 1, 1, 3})));
  ASSERT_TRUE(d.SendEcho(0x5154, 1));
  EXPECT_TRUE(d.EchoAnswered(0x5154, 1));
  // The connection still carries bytes.
  const Bytes pong = {'p', 'o', 'n', 'g'};
  ASSERT_TRUE(d.Send(c.Reply(kAck | kPsh, 65535, {}, pong)));
  uint8_t back[4];
  ASSERT_TRUE(ql::io::ReadFull(*c.client, back));
  EXPECT_EQ(Bytes(back, back + 4), pong);
}

}  // namespace
}  // namespace ios::tunnel
