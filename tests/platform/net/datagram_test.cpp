// The UDP socket and wake-up of the QUIC client, on Linux and on Windows (under Wine in CI).
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
using PeerHandle = SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using PeerHandle = int;
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/net/datagram.h"

using namespace std::chrono_literals;

namespace ql::net {
namespace {

// The far end: a plain UDP socket bound on loopback, written with the system's own calls.
class Peer {
 public:
  Peer() {
#ifdef _WIN32
    // Winsock calls fail until WSAStartup has run in the process, and the peer is made before the
    // socket under test.
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    s_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The zeroed port asks the system for any free one; getsockname then tells which it was, in
    // network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() {
#ifdef _WIN32
    closesocket(s_);
#else
    ::close(s_);
#endif
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // One datagram, answered with `reply` to where it came from.
  std::string ReceiveAndAnswer(const std::string& reply) {
    char buf[2048];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    // Blocks until a datagram comes. The sender's address is kept for the reply, so the peer need
    // not be told who talks to it.
    int n = int(::recvfrom(s_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len));
    if (n < 0) return "recvfrom failed";
    ::sendto(s_, reply.data(), int(reply.size()), 0, reinterpret_cast<sockaddr*>(&from), len);
    return std::string(buf, size_t(n));
  }

 private:
  PeerHandle s_;
  uint16_t port_ = 0;
};

// A view, not a copy: a temporary string passed in lives only to the end of the full expression.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(DatagramSocketTest, SendsWaitsAndReceivesOneDatagramAtATime) {
  Peer peer;
  auto sock = DatagramSocket::Dial(peer.Address());
  ASSERT_TRUE(sock) << sock.error().Message();
  ASSERT_NE((*sock)->LocalAddress(), nullptr);
  EXPECT_GT((*sock)->LocalAddressLength(), 0u);
  EXPECT_GT((*sock)->RemoteAddressLength(), 0u);

  uint8_t buf[64];
  // Two levels of result: the outer one fails on a socket error, the inner one is empty when no
  // datagram is waiting.
  auto none = (*sock)->TryReceive(buf);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE((*sock)->Send(Bytes("hello")));
  EXPECT_EQ(peer.ReceiveAndAnswer("a longer answer"), "hello");
  auto ready = (*sock)->Wait(10000);
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_TRUE(ready->readable);
  EXPECT_FALSE(ready->woken);
  auto got = (*sock)->TryReceive(buf);
  ASSERT_TRUE(got && got->has_value());
  // The inner value is the datagram's length, 15 here, not the size of the buffer.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), **got), "a longer answer");
  got = (*sock)->TryReceive(buf);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value()) << "one datagram was sent, one received";

  // Nothing waiting and nobody waking: the time-out ends the wait.
  ready = (*sock)->Wait(50);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(ready->readable);
  EXPECT_FALSE(ready->woken);
}

TEST(DatagramSocketTest, AWakeFromAnotherThreadEndsAWaitAndIsReportedOnce) {
  Peer peer;
  auto sock = DatagramSocket::Dial(peer.Address());
  ASSERT_TRUE(sock) << sock.error().Message();
  DatagramSocket& s = **sock;

  // Woken before the wait: not lost.
  s.Wake();
  auto ready = s.Wait(10000);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->woken);
  // A limit of 0 returns at once, so it shows only what is still pending.
  ready = s.Wait(0);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(ready->woken) << "a wake-up is cleared once reported";

  // Woken while blocked without a time limit.
  std::thread waker([&s] {
    // The pause makes it likely that Wait is already blocked. If the wake comes first it is kept,
    // as checked above, so both orders pass.
    std::this_thread::sleep_for(50ms);
    s.Wake();
  });
  // With no time limit, a lost wake-up would show as a test that hangs.
  ready = s.Wait(-1);
  waker.join();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->woken);
  EXPECT_FALSE(ready->readable);
}

// A connected UDP socket may report the ICMP "port unreachable" answer to an earlier send as an
// error of a later call. TryReceive must treat that as nothing received.
TEST(DatagramSocketTest, AnUnreachablePortIsALostDatagramNotAnError) {
  uint16_t closedPort;
  {
    Peer gone;
    closedPort = uint16_t(std::stoi(gone.Address().substr(10)));
  }
  auto sock = DatagramSocket::Dial("127.0.0.1:" + std::to_string(closedPort));
  ASSERT_TRUE(sock) << sock.error().Message();
  (void)(*sock)->Send(Bytes("anyone?"));
  (void)(*sock)->Wait(200);
  uint8_t buf[16];
  // Twice, since a pending socket error is cleared by the call that reports it: the second call
  // must find the socket usable.
  for (int i = 0; i < 2; ++i) {
    auto got = (*sock)->TryReceive(buf);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_FALSE(got->has_value());
  }
}

TEST(DatagramSocketTest, BadAddressesAreRefusedWithTheirText) {
  // No port at all, a bracket left open, and a port above 65535.
  for (const char* address : {"no-port", "[::1", "127.0.0.1:99999"}) {
    auto sock = DatagramSocket::Dial(address);
    ASSERT_FALSE(sock) << address;
    EXPECT_NE(sock.error().Message().find(address), std::string::npos) << sock.error().Message();
  }
}

}  // namespace
}  // namespace ql::net
