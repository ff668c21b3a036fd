// The lockdown TUN route between two network namespaces: the test's own holds our TUN adapter and
// the host's IPv6 stack, the device's a TUN device behind a relay that merges and splits packets
// on the stream, with the kernel's TCP/IPv6 stack and its servers behind it.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "ios/tunnel/lockdown_tun.h"
#include "ios/tunnel/userspace_tunnel.h"
#include "platform/base/log.h"
#include "tests/ios/tunnel/kernel_device.h"
#include "tests/support/netns.h"

namespace ios::tunnel {
namespace {

using namespace std::chrono_literals;
using ql_tunnel_test::DeviceNamespace;
using ql_tunnel_test::TunRelay;

// name -> MTU of the TUN adapters the route made ("tun<n>") in this thread's namespace.
std::map<std::string, int> adapters() {
  std::map<std::string, int> out;
  int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct if_nameindex* all = if_nameindex();
  for (auto* i = all; i && i->if_index != 0; ++i) {
    std::string name = i->if_name;
    if (!name.starts_with("tun")) continue;
    struct ifreq ifr {};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", i->if_name);
    out[name] = ::ioctl(s, SIOCGIFMTU, &ifr) == 0 ? ifr.ifr_mtu : -1;
  }
  if (all) if_freenameindex(all);
  ::close(s);
  return out;
}

class LockdownTunKernel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = ql_tunnel_test::CannotMakeTun();
    if (!skip_.empty()) return;
    file_.resize(300000);
    for (size_t i = 0; i < file_.size(); ++i) file_[i] = uint8_t(i * 31 + (i >> 9));
    ns_ = new DeviceNamespace("l");
    skip_ = ns_->Create(file_);
  }
  static void TearDownTestSuite() {
    delete ns_;
    ns_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    if (std::string why = host_.Enter(); !why.empty()) GTEST_SKIP() << why;
  }
  std::unique_ptr<TunRelay> MakeRelay(int index, int mtu, bool chop) {
    auto r = std::make_unique<TunRelay>(*ns_, index, mtu, chop);
    EXPECT_EQ(r->Create(), "");
    return r;
  }
  static Tunnel Start(TunRelay& r) {
    auto t = connectToTunnelLockdown(ql::Background(), r.Connect(), entry_);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : Tunnel{};
  }

  // One HTTP/1.0 GET through the host's own stack; the body, or the failure.
  static std::string Get(const std::string& address, const std::string& path, std::vector<uint8_t>& body) {
    auto c = ql::net::Dial("tcp", fmt::format("[{}]:8080", address));
    if (!c) return c.error().Message();
    return ql_tunnel_test::HttpGet(**c, path, body);
  }

  static inline std::string skip_;
  static inline std::vector<uint8_t> file_;
  static inline DeviceNamespace* ns_ = nullptr;
  static inline const DeviceEntry entry_ = [] {
    DeviceEntry e;
    e.Properties.SerialNumber = "udid-lockdown";
    return e;
  }();
  ql_test::ScopedNetNamespace host_;
};

// Two tunnels at once, each its own adapter with the tunnel's MTU; HTTP through both while the
// relay merges and splits the device's packets; closing removes the adapters.
TEST_F(LockdownTunKernel, HttpThroughTwoTunnelsWithPacketsSplitAndMerged) {
  auto r1 = MakeRelay(1, 1400, true);
  auto r2 = MakeRelay(2, 1280, true);
  Tunnel t1 = Start(*r1);
  Tunnel t2 = Start(*r2);
  ASSERT_TRUE(t1.HasCloser() && t2.HasCloser());
  EXPECT_EQ(t1.Address, "fd00:1::1");
  EXPECT_EQ(t1.RsdPort, 58783);
  EXPECT_EQ(t1.Udid, "udid-lockdown");
  EXPECT_FALSE(t1.UserspaceTUN);
  EXPECT_EQ(t1.UserspaceTUNPort, 0);

  auto names = adapters();
  ASSERT_EQ(names.size(), 2u);
  std::multiset<int> mtus;
  for (auto& [n, m] : names) mtus.insert(m);
  EXPECT_EQ(mtus, (std::multiset<int>{1280, 1400}));

  for (auto* r : {r1.get(), r2.get()}) {
    std::vector<uint8_t> body;
    ASSERT_EQ(Get(r->DeviceAddress(), "/file", body), "") << r->DeviceAddress();
    EXPECT_TRUE(body == file_) << body.size();
  }
  for (auto [r, mtu] : {std::pair{r1.get(), 1400u}, std::pair{r2.get(), 1280u}}) {
    auto sent = r->FromHost();
    ASSERT_FALSE(sent.empty());
    size_t tcp = 0;
    for (const auto& p : sent) {
      EXPECT_EQ(p.version, 6);
      EXPECT_LE(p.length, mtu);
      if (p.nextHeader != 6) continue;
      ++tcp;
      EXPECT_EQ(ipText(p.src), r->HostAddress());
      EXPECT_EQ(ipText(p.dst), r->DeviceAddress());
    }
    EXPECT_GT(tcp, 0u);
  }
  EXPECT_TRUE(t1.Close());
  EXPECT_TRUE(t2.Close());
  EXPECT_TRUE(adapters().empty());
}

// A packet that breaks the stream's framing ends the forwarder with its text: the tunnel closes
// itself (the adapter goes) and its record reads as ended, for the manager to replace.
TEST_F(LockdownTunKernel, ABrokenPacketEndsTheTunnel) {
  struct Case {
    std::vector<uint8_t> packet;
    const char* error;
  };
  std::vector<uint8_t> classed(48, 0), tooLong(40, 0);
  classed[0] = 0x61;
  ql::io::PutBE16(&classed[4], 8);
  tooLong[0] = 0x60;
  ql::io::PutBE16(&tooLong[4], 1401);
  const Case cases[] = {{classed, "not an IPv6 packet. expected 0x60, but got 0x61"},
                        {tooLong, "payload length 1401 is above the MTU of 1400"}};
  auto r = MakeRelay(3, 1400, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Tunnel t = Start(*r);
    ASSERT_TRUE(t.HasCloser());
    ASSERT_EQ(adapters().size(), 1u);
    ql::log::Capture cap(ql::log::Sink::kStderr);
    ASSERT_TRUE(r->Inject(c.packet));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!t.Ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(t.Ended());
    EXPECT_TRUE(adapters().empty());
    bool logged = false;
    for (const auto& w : cap.Writes())
      logged |= w.find("level=error msg=\"failed to forward data to tunnel interface\" error=\"" +
                       std::string(c.error) + "\"") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_TRUE(t.Close());
  }
}

// IPv6 needs 1280: an MTU below it is refused before any adapter is made; 1280 itself makes one.
TEST_F(LockdownTunKernel, MtuBelowWhatIPv6NeedsIsRefused) {
  const std::string refused = "could not setup tunnel interface. setupTunnelInterface: ";
  const std::pair<int, std::string> cases[] = {
      {0, refused + "MTU size is zero"},
      {1, refused + "MTU size 1 is below 1280, the least IPv6 allows"},
      {1279, refused + "MTU size 1279 is below 1280, the least IPv6 allows"},
      {1280, ""},
  };
  for (const auto& [mtu, want] : cases) {
    SCOPED_TRACE(mtu);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto hostEnd = std::make_shared<ql::net::Socket>(fds[0]);
    ql::net::Socket device(fds[1]);
    std::thread answer([&, mtu = mtu] {
      uint8_t request[54];
      if (!ql::io::ReadFull(device, request)) return;
      const std::string reply = fmt::format(
          R"({{"serverAddress":"fd00:8::1","serverRSDPort":58783,"clientParameters":{{"address":"fd00:8::2","mtu":{}}}}})",
          mtu);
      std::vector<uint8_t> frame = {'C', 'D', 'T', 'u', 'n', 'n', 'e', 'l', 0, uint8_t(reply.size())};
      frame.insert(frame.end(), reply.begin(), reply.end());
      (void)device.WriteAll(frame);
    });
    auto t = connectToTunnelLockdown(ql::Background(), hostEnd, entry_);
    answer.join();
    if (want.empty()) {
      ASSERT_TRUE(t) << t.error().Message();
      const auto made = adapters();
      ASSERT_EQ(made.size(), 1u);
      EXPECT_EQ(made.begin()->second, 1280);
      EXPECT_TRUE(t->Close());
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(), want);
      uint8_t b;
      EXPECT_FALSE(device.Read(std::span<uint8_t>(&b, 1)).has_value()) << "the stream was left open";
    }
    EXPECT_TRUE(adapters().empty());
  }
}

// A device that answers the exchange and then stops reading: the adapter-to-device forwarder
// blocks on the full stream, and closing the tunnel still ends it at once.
TEST_F(LockdownTunKernel, CloseWhileTheDeviceStopsReading) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto hostEnd = std::make_shared<ql::net::Socket>(fds[0]);
  ql::net::Socket device(fds[1]);
  std::thread answer([&] {
    uint8_t request[54];
    if (!ql::io::ReadFull(device, request)) return;
    const std::string reply =
        R"({"serverAddress":"fd00:9::1","serverRSDPort":58783,"clientParameters":{"address":"fd00:9::2","mtu":1400}})";
    std::vector<uint8_t> frame = {'C', 'D', 'T', 'u', 'n', 'n', 'e', 'l', 0, uint8_t(reply.size())};
    frame.insert(frame.end(), reply.begin(), reply.end());
    (void)device.WriteAll(frame);
  });
  auto t = connectToTunnelLockdown(ql::Background(), hostEnd, entry_);
  answer.join();
  ASSERT_TRUE(t) << t.error().Message();

  // Datagrams towards the device until well past what the stream buffers.
  int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(9);
  inet_pton(AF_INET6, "fd00:9::1", &to.sin6_addr);
  std::vector<uint8_t> body(1200, 7);
  const auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until) {
    (void)::sendto(s, body.data(), body.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(100us);
  }
  ::close(s);
  int queued = 0;
  ASSERT_EQ(::ioctl(fds[1], FIONREAD, &queued), 0);
  EXPECT_GT(queued, 100000) << "the stream never filled";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(t->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(t->Ended());
  EXPECT_TRUE(adapters().empty());
}

}  // namespace
}  // namespace ios::tunnel
