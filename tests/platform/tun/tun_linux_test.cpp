// The Linux TUN device against the kernel's IPv6 stack, in a network namespace of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/tun/tun.h"
#include "tests/support/netns.h"

namespace ql::tun {
namespace {

using namespace std::chrono_literals;

// Creates real TUN interfaces and checks them from both sides: their setup, a close during a
// waiting read, and packets exchanged with ordinary sockets. The fixture enters a network
// namespace before the test body and skips the test with the reason if it cannot, so the links and
// addresses set through the ip helper stay out of the host's own network. The helpers checksum and
// udp6 build a datagram that the kernel accepts when it is written to the device. The command test
// at the end needs no namespace and so does not use the fixture.
class LinuxTun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = ns_.Enter(); !why.empty()) GTEST_SKIP() << why;
  }
  ql_test::ScopedNetNamespace ns_;
};

// The argument list is taken by value because the program's path is put in front of it; runCmd
// expects the whole argv, program first.
Status ip(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/sbin/ip");
  return runCmd(args);
}

TEST_F(LinuxTun, ReportsItsMTUAndTheNameTheKernelPicked) {
  // A size of zero or below selects the default of 1420, and a positive size is kept.
  struct {
    int asked, reported;
  } cases[] = {{0, 1420}, {-5, 1420}, {1280, 1280}};
  for (auto c : cases) {
    auto dev = CreateTUNWithRequestedGUID("qlt%d", std::nullopt, c.asked);
    ASSERT_TRUE(dev) << dev.error().Message();
    EXPECT_EQ(*(*dev)->MTU(), c.reported) << c.asked;
    auto name = (*dev)->Name();
    ASSERT_TRUE(name);
    // The kernel puts a number in place of %d, so qlt0 would pass and a name that still holds the
    // pattern would not.
    EXPECT_TRUE(name->starts_with("qlt") && name->find('%') == std::string::npos) << *name;
    EXPECT_EQ((*dev)->BatchSize(), 1);
  }
  // Linux allows 15 characters in an interface name; this one has 21.
  auto tooLong = CreateTUNWithRequestedGUID("a-name-longer-than-15", std::nullopt, 1280);
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().Message().starts_with("Error creating interface: ")) << tooLong.error().Message();
}

// A read waiting for a packet returns the closed error once another thread closes the device,
// through the wrapper as the tunnels use it; later calls fail the same way at once.
TEST_F(LinuxTun, CloseWhileAReadWaits) {
  auto dev = CreateTUNWithRequestedGUID("qlt%d", std::nullopt, 1280);
  ASSERT_TRUE(dev) << dev.error().Message();
  auto w = initTUNwrapper(*dev);
  ASSERT_TRUE(w) << w.error().Message();
  auto wrapper = *w;
  auto reading = std::async(std::launch::async, [wrapper] {
    std::vector<uint8_t> p(1280);
    return wrapper->Read(p);
  });
  // The timeout is the wanted result. The interface was never brought up, so no packet can end the
  // read early.
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout) << "the read did not wait";
  ASSERT_TRUE(wrapper->Close());
  // An ASSERT, so that get() below is called on a finished read and cannot block the test.
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready) << "Close did not end the waiting read";
  auto r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed())) << r.error().Message();
  EXPECT_TRUE(wrapper->Close());  // a second close does nothing

  std::vector<uint8_t> p(1280);
  auto again = wrapper->Read(p);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrClosed()));
  // As long as a bare IPv6 header and with version 6 in the first nibble, so the closed device is
  // the reason to expect a refusal, not the content.
  const uint8_t packet[40] = {0x60};
  auto wrote = wrapper->Write(packet);
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(Is(wrote.error(), ErrClosed()));
}

// The Internet checksum over a followed by b: big-endian 16-bit words are added, the carries
// folded back in and the result inverted. An odd last byte counts as the high half of a word, so a
// must have an even length for the two parts to add up like one run of bytes. Folding repeats
// because one pass can carry again: 0x2fffe gives 0x10000, and that gives 1.
uint16_t checksum(std::span<const uint8_t> a, std::span<const uint8_t> b, uint32_t sum = 0) {
  for (auto part : {a, b}) {
    for (size_t i = 0; i + 1 < part.size(); i += 2) sum += uint32_t(part[i] << 8 | part[i + 1]);
    if (part.size() % 2) sum += uint32_t(part.back() << 8);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// An IPv6 UDP datagram from src:sport to dst:dport.
std::vector<uint8_t> udp6(const char* src, const char* dst, uint16_t sport, uint16_t dport, std::string_view body) {
  // 40 bytes of IPv6 header and 8 of UDP header come before the body. The 9-byte "hello tun" makes
  // a packet of 57 bytes.
  std::vector<uint8_t> p(48 + body.size());
  p[0] = 0x60;
  // The IPv6 payload length leaves out the 40-byte header, so it equals the UDP length written
  // further down: 17 for a 9-byte body.
  ql::io::PutBE16(&p[4], uint16_t(8 + body.size()));
  p[6] = 17;
  p[7] = 64;
  inet_pton(AF_INET6, src, &p[8]);
  inet_pton(AF_INET6, dst, &p[24]);
  ql::io::PutBE16(&p[40], sport);
  ql::io::PutBE16(&p[42], dport);
  ql::io::PutBE16(&p[44], uint16_t(8 + body.size()));
  std::copy(body.begin(), body.end(), p.begin() + 48);
  // The pseudo-header that the UDP checksum covers as well: both addresses, the UDP length in four
  // bytes, three zero bytes and the protocol number 17.
  std::vector<uint8_t> pseudo(40);
  std::copy_n(&p[8], 32, pseudo.begin());
  ql::io::PutBE32(&pseudo[32], uint32_t(8 + body.size()));
  pseudo[39] = 17;
  // This has to come last: the sum covers the ports, length and body, and its own field must still
  // be zero. IPv6 requires a UDP checksum, so a wrong one would keep the datagram from the socket.
  ql::io::PutBE16(&p[46], checksum(pseudo, std::span<const uint8_t>(p).subspan(40)));
  return p;
}

// Packets both ways through the kernel: what it routes into the device arrives one per read (an
// IPv4 datagram sent first is dropped, a long packet is cut to the buffer), and a packet written
// to the device reaches a socket.
TEST_F(LinuxTun, CarriesIPv6PacketsBothWays) {
  auto dev = CreateTUNWithRequestedGUID("qlt%d", std::nullopt, 1280);
  ASSERT_TRUE(dev) << dev.error().Message();
  const std::string name = *(*dev)->Name();
  // nodad skips duplicate address detection, so the address can be used at once instead of staying
  // tentative for a while.
  ASSERT_TRUE(ip({"-6", "addr", "add", "fd00:77::2/64", "dev", name, "nodad"}));
  ASSERT_TRUE(ip({"addr", "add", "10.77.0.2/24", "dev", name}));
  ASSERT_TRUE(ip({"link", "set", "dev", name, "mtu", "1280", "up"}));

  int s4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), s6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s4, 0);
  ASSERT_GE(s6, 0);
  sockaddr_in to4{};
  to4.sin_family = AF_INET;
  to4.sin_port = htons(9);
  inet_pton(AF_INET, "10.77.0.3", &to4.sin_addr);
  sockaddr_in6 to6{};
  to6.sin6_family = AF_INET6;
  to6.sin6_port = htons(9);
  inet_pton(AF_INET6, "fd00:77::3", &to6.sin6_addr);
  std::string body(1000, 'x');
  ASSERT_EQ(::sendto(s4, body.data(), body.size(), 0, reinterpret_cast<sockaddr*>(&to4), sizeof to4), 1000);
  // Two equal datagrams, one for the read into a large buffer and one for the read that is cut.
  ASSERT_EQ(::sendto(s6, body.data(), body.size(), 0, reinterpret_cast<sockaddr*>(&to6), sizeof to6), 1000);
  ASSERT_EQ(::sendto(s6, body.data(), body.size(), 0, reinterpret_cast<sockaddr*>(&to6), sizeof to6), 1000);

  // The kernel also sends its own IPv6 packets (router solicitations, listener reports): skip those.
  auto nextUDP = [&](std::span<uint8_t> buf) -> int {
    // Gives up with -1 after 50 packets that are not UDP.
    for (int i = 0; i < 50; ++i) {
      std::span<uint8_t> bufs[1] = {buf};
      int sizes[1] = {0};
      BatchResult r = (*dev)->Read(bufs, sizes, 0);
      if (!r.err || r.count != 1) return -1;
      EXPECT_EQ(buf[0] >> 4, 6) << "a packet other than IPv6 came through";
      // Byte 6 is the next-header field, and 17 means UDP.
      if (buf[6] == 17) return sizes[0];
    }
    return -1;
  };
  std::vector<uint8_t> whole(1280), cut(100);
  // 1000 bytes of body and 48 of headers; the byte at index 48 is the first of the body.
  EXPECT_EQ(nextUDP(whole), 1048);
  EXPECT_EQ(uint8_t(whole[48]), uint8_t('x'));
  EXPECT_EQ(nextUDP(cut), 100);

  // Into the kernel: a datagram from the far side to a bound socket.
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_port = htons(5353);
  inet_pton(AF_INET6, "fd00:77::2", &local.sin6_addr);
  int r6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Bound before the write, since the kernel drops a datagram that finds no socket on its port.
  ASSERT_EQ(::bind(r6, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  auto packet = udp6("fd00:77::3", "fd00:77::2", 4000, 5353, "hello tun");
  std::span<const uint8_t> out[1] = {packet};
  BatchResult w = (*dev)->Write(out, 0);
  ASSERT_TRUE(w.err) << w.err.error().Message();
  EXPECT_EQ(w.count, 1);
  // A lost datagram makes recv fail after 5 seconds instead of hanging the test.
  timeval tv{5, 0};
  ::setsockopt(r6, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Zeroed and larger than the 9 bytes expected, so the text is terminated for the string
  // comparison.
  char got[64] = {};
  EXPECT_EQ(::recv(r6, got, sizeof got, 0), 9);
  EXPECT_STREQ(got, "hello tun");
  ::close(s4);
  ::close(s6);
  ::close(r6);
  EXPECT_TRUE((*dev)->Close());
}

TEST(RunCmd, PassesTheArgvAndReportsTheErrorOutput) {
  // Python exits with 0 when the comparison is false, that is when the argument arrives whole. A
  // shell in between would split it at the space and the semicolon.
  const std::vector<std::string> ok = {"/usr/bin/python3", "-c", "import sys; sys.exit(sys.argv[1] != 'a b;c')", "a b;c"};
  EXPECT_TRUE(runCmd(ok));
  const std::vector<std::string> bad = {"/usr/bin/python3", "-c",
                                        "import sys; sys.stderr.write('Error: bad address\\n'); sys.exit(3)"};
  auto st = runCmd(bad);
  ASSERT_FALSE(st);
  // The newline that ends the program's error output does not appear in the message.
  EXPECT_EQ(st.error().Message(), "runCmd: failed to exeute command (stderr: Error: bad address): exit status 3");
  const std::vector<std::string> missing = {"/nonexistent/ip", "link"};
  // A program that cannot be started has no error output and no exit status, so the message names
  // the start instead.
  st = runCmd(missing);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("runCmd: failed to exeute command (stderr: ): start ")) << st.error().Message();
}

}  // namespace
}  // namespace ql::tun
