// The user-space tunnel against the Linux kernel's TCP/IPv6 stack: the device is a TUN device in
// a network namespace with an HTTP and an echo server, the device stream a relay that merges and
// splits packets at random. Clients of the local proxy write the preamble and talk to them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <system_error>

#include "ios/tunnel/userspace_tunnel.h"
#include "ios/tunnel_connect.h"
#include "platform/base/log.h"
#include "tests/ios/tunnel/kernel_device.h"
#include "tests/support/fd_shortage.h"

namespace ios::tunnel {
namespace {

using namespace std::chrono_literals;
using ql_tunnel_test::DeviceNamespace;
using ql_tunnel_test::TunRelay;

constexpr int kMtu = 1500;

std::vector<uint8_t> servedFile() {
  std::vector<uint8_t> f(3 << 20);
  std::minstd_rand rng(42);
  for (auto& b : f) b = uint8_t(rng());
  return f;
}

class KernelDevice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = ql_tunnel_test::CannotMakeTun();
    if (!skip_.empty()) return;
    file_ = servedFile();
    ns_ = new DeviceNamespace("k");
    skip_ = ns_->Create(file_);
    if (!skip_.empty()) skip_ = "cannot set up the device namespace: " + skip_;
  }
  static void TearDownTestSuite() {
    delete ns_;
    ns_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // A tunnel on relay `r` (its TUN made on first use).
  Tunnel Start(TunRelay& r, int64_t port = 0) {
    auto t = connectToUserspaceTunnelLockdown(ql::Background(), r.Connect(), port, entry_);
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    return t ? *t : Tunnel{};
  }
  std::unique_ptr<TunRelay> MakeRelay(int index, bool chop = true) {
    auto r = std::make_unique<TunRelay>(*ns_, index, kMtu, chop);
    std::string why = r->Create();
    EXPECT_EQ(why, "");
    return r;
  }

  // A proxy client aimed at address:port.
  static std::shared_ptr<ql::net::Socket> Client(const Tunnel& t, const std::string& address, uint32_t port) {
    auto c = ql::net::Dial("tcp", fmt::format("127.0.0.1:{}", t.UserspaceTUNPort));
    EXPECT_TRUE(c.has_value());
    if (!c) return nullptr;
    auto pre = UserspaceTUNPreamble::For(address, port);
    EXPECT_TRUE(pre.has_value());
    EXPECT_TRUE((*c)->WriteAll(pre->Bytes()));
    return std::move(*c);
  }

  // Everything until the end of the stream, or the error that ended it.
  static ql::Result<std::vector<uint8_t>> ReadToEnd(ql::net::Stream& s, size_t limit = size_t(64) << 20) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = s.Read(buf);
      if (!n) {
        if (ql::Is(n.error(), ql::ErrEndOfStream())) return out;
        return ql::Fail(n.error());
      }
      out.insert(out.end(), buf.begin(), buf.begin() + long(*n));
      if (out.size() > limit) return out;
    }
  }

  static std::vector<uint8_t> HttpGet(const Tunnel& t, const std::string& address) {
    auto c = Client(t, address, 8080);
    if (!c) return {};
    EXPECT_TRUE(c->WriteAll(std::string_view("GET /file HTTP/1.0\r\n\r\n")));
    auto all = ReadToEnd(*c);
    EXPECT_TRUE(all.has_value()) << all.error().Message();
    if (!all) return {};
    std::string text(all->begin(), all->end());
    size_t body = text.find("\r\n\r\n");
    EXPECT_EQ(text.rfind("HTTP/1.0 200", 0), 0u) << text.substr(0, 200);
    if (body == std::string::npos) return {};
    return std::vector<uint8_t>(all->begin() + long(body) + 4, all->end());
  }

  // Reads all of buf, given up after `within` (the context's error then; the stream is shut).
  static ql::Status ReadWithin(ql::net::Stream& s, std::span<uint8_t> buf, std::chrono::milliseconds within) {
    auto [ctx, cancel] = ql::WithTimeout(ql::Background(), within);
    ql::Status st;
    {
      ql::net::ContextBinding bound(ctx, s);
      st = ql::io::ReadFull(s, buf);
      if (!st) st = ql::Fail(bound.Err(std::move(st).error()));
    }
    cancel();
    return st;
  }
  // One round trip through the echo server.
  static bool Echoes(ql::net::Stream& s) {
    if (!s.WriteAll(std::string_view("ping"))) return false;
    uint8_t back[4];
    return ReadWithin(s, back, 10000ms) && std::string_view(reinterpret_cast<char*>(back), 4) == "ping";
  }
  // The proxy ended the connection without a byte: end of stream or a reset, long before 10 s.
  static bool EndedByProxy(ql::net::Stream& s) {
    uint8_t b;
    auto st = ReadWithin(s, std::span<uint8_t>(&b, 1), 10000ms);
    return !st && !ql::Is(st.error(), ql::ErrDeadlineExceeded());
  }
  static std::shared_ptr<ql::net::Socket> Connected(const Tunnel& t) {
    auto c = ql::net::Dial("tcp", fmt::format("127.0.0.1:{}", t.UserspaceTUNPort));
    EXPECT_TRUE(c.has_value());
    return c ? std::shared_ptr<ql::net::Socket>(std::move(*c)) : nullptr;
  }
  static size_t LinesWith(const ql::log::Capture& cap, std::string_view text) {
    size_t n = 0;
    for (const auto& w : cap.Writes()) n += w.find(text) != std::string::npos;
    return n;
  }

  // Every packet the host sent was proxied TCP from its own address.
  static void ExpectOnlyProxiedTraffic(const TunRelay& r) {
    auto host = *ql::net::ParseIP(r.HostAddress());
    auto dev = *ql::net::ParseIP(r.DeviceAddress());
    auto packets = r.FromHost();
    EXPECT_FALSE(packets.empty());
    for (const auto& p : packets) {
      EXPECT_EQ(p.version, 6);
      EXPECT_EQ(p.nextHeader, 6) << "a packet that is not TCP";
      EXPECT_EQ(p.src, host);
      EXPECT_EQ(p.dst, dev);
      EXPECT_LE(p.length, size_t(kMtu));
    }
  }

  static std::string skip_;
  static std::vector<uint8_t> file_;
  static DeviceNamespace* ns_;
  ios::DeviceEntry entry_;
};
std::string KernelDevice::skip_;
std::vector<uint8_t> KernelDevice::file_;
DeviceNamespace* KernelDevice::ns_ = nullptr;

TEST_F(KernelDevice, HttpAndEchoThroughTheTunnel) {
  auto relay = MakeRelay(1);
  Tunnel t = Start(*relay);
  ASSERT_GT(t.UserspaceTUNPort, 0);
  std::string want = std::string("CDTunnel") + '\0' + '\x2c' + R"({"mtu":1280,"type":"clientHandshakeRequest"})";
  auto req = relay->Request();
  EXPECT_EQ(std::string(req.begin(), req.end()), want);

  EXPECT_EQ(HttpGet(t, relay->DeviceAddress()), file_);

  auto echo = Client(t, relay->DeviceAddress(), 7007);
  ASSERT_TRUE(echo);
  std::vector<uint8_t> sent(300000);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 31);
  std::thread writer([&] { EXPECT_TRUE(echo->WriteAll(sent)); });
  std::vector<uint8_t> back(sent.size());
  EXPECT_TRUE(ql::io::ReadFull(*echo, back));
  writer.join();
  EXPECT_EQ(back, sent);
  (void)echo->Close();

  EXPECT_TRUE(t.Close().has_value());
  ExpectOnlyProxiedTraffic(*relay);
}

// Clients that stop reading now and then, two at once through one tunnel: each time the echo's
// window closes and the proxy's writer waits for room; once they read again everything flows on,
// every byte in order.
TEST_F(KernelDevice, ClientsThatPauseReadingGetEveryByteInOrder) {
  auto relay = MakeRelay(8);
  Tunnel t = Start(*relay);
  constexpr size_t kBytes = 3 << 20;
  constexpr size_t kPauseEvery = 512 << 10;
  std::vector<std::thread> writers, readers;
  std::vector<std::shared_ptr<ql::net::Socket>> clients;
  std::vector<std::vector<uint8_t>> sent(2), back(2);
  std::vector<ql::Status> got(2);
  for (int i = 0; i < 2; ++i) {
    clients.push_back(Client(t, relay->DeviceAddress(), 7007));
    ASSERT_TRUE(clients.back());
    // A small receive buffer, so the pauses reach back through the proxy to the device.
    int small = 64 << 10;
    ASSERT_EQ(::setsockopt(clients.back()->Handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sent[i].resize(kBytes);
    std::minstd_rand rng(uint32_t(7 + i));
    for (auto& b : sent[i]) b = uint8_t(rng());
  }
  const uint64_t writeWakes = tunnelHandoffs().writeWakes.load();
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&, i] { EXPECT_TRUE(clients[i]->WriteAll(sent[i])); });
    readers.emplace_back([&, i] {
      back[i].resize(kBytes);
      for (size_t at = 0; at < kBytes && got[i]; at += kPauseEvery) {
        std::this_thread::sleep_for(150ms);  // long enough for every buffer on the way to fill
        got[i] = ReadWithin(*clients[i], std::span<uint8_t>(back[i]).subspan(at, kPauseEvery), 20000ms);
      }
    });
  }
  for (auto& r : readers) r.join();
  for (auto& c : clients) (void)c->Close();
  for (auto& w : writers) w.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(got[i].has_value()) << got[i].error().Message();
    EXPECT_TRUE(back[i] == sent[i]) << "client " << i << " got other bytes back";
  }
  // The pauses reached the proxy's writer: it waited for room in the send buffer.
  EXPECT_GT(tunnelHandoffs().writeWakes.load(), writeWakes);
  EXPECT_TRUE(t.Close().has_value());
}

TEST_F(KernelDevice, BadClientsDoNotStopTheProxy) {
  auto relay = MakeRelay(2);
  Tunnel t = Start(*relay);
  // Closes before its preamble.
  {
    auto c = ql::net::Dial("tcp", fmt::format("127.0.0.1:{}", t.UserspaceTUNPort));
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->WriteAll(std::string_view("\xfd\x00")));
    (void)(*c)->Close();
  }
  // Names a port where the device listens on nothing: the kernel refuses, the client is closed.
  {
    auto c = Client(t, relay->DeviceAddress(), 9);
    ASSERT_TRUE(c);
    auto all = ReadToEnd(*c);
    EXPECT_TRUE(!all.has_value() || all->empty());
  }
  // A client that never sends its preamble holds up only itself.
  auto silent = ql::net::Dial("tcp", fmt::format("127.0.0.1:{}", t.UserspaceTUNPort));
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(HttpGet(t, relay->DeviceAddress()), file_);
  EXPECT_TRUE(t.Close().has_value());
  // Closing ended the silent one too.
  uint8_t b;
  EXPECT_FALSE((*silent)->Read(std::span<uint8_t>(&b, 1)).has_value());
}

// Closing the tunnel ends every proxied client within a second, also one that stopped reading.
TEST_F(KernelDevice, CloseEndsProxiedClients) {
  auto relay = MakeRelay(3);
  Tunnel t = Start(*relay);
  auto reading = Client(t, relay->DeviceAddress(), 7007);
  ASSERT_TRUE(reading);
  ASSERT_TRUE(reading->WriteAll(std::string_view("ping")));
  uint8_t four[4];
  ASSERT_TRUE(ql::io::ReadFull(*reading, four));
  // Writes to the echo server and never reads: the echo fills the window and every buffer.
  auto stalled = Client(t, relay->DeviceAddress(), 7007);
  ASSERT_TRUE(stalled);
  std::atomic<size_t> written{0};
  std::promise<void> writerEnded;
  std::thread writer([&] {
    std::vector<uint8_t> chunk(65536, 0x5a);
    while (stalled->WriteAll(chunk)) written += chunk.size();
    writerEnded.set_value();
  });
  std::this_thread::sleep_for(300ms);

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.Close().has_value());
  (void)ReadToEnd(*reading);
  auto rest = ReadToEnd(*stalled);
  EXPECT_EQ(writerEnded.get_future().wait_for(1s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  writer.join();
  // It was cut, not served to the end: less came back than went out.
  if (rest) {
    EXPECT_LT(rest->size(), written.load());
  }
  EXPECT_TRUE(t.Close().has_value());  // a second close does nothing
}

// The device stream cut while three clients transfer: each ends within a second, and the tunnel
// reports its end.
TEST_F(KernelDevice, CutDeviceStreamEndsEveryClient) {
  auto relay = MakeRelay(4);
  ios::DeviceEntry entry;
  auto stream = relay->Connect();
  // Through the route itself, so the record's close runs afterwards.
  auto t = connectToUserspaceTunnelLockdown(ql::Background(), stream, 0, entry);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_FALSE(t->Ended());
  std::vector<std::shared_ptr<ql::net::Socket>> clients;
  for (int i = 0; i < 3; ++i) {
    auto c = Client(*t, relay->DeviceAddress(), 7007);
    ASSERT_TRUE(c);
    clients.push_back(c);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  std::vector<std::promise<std::chrono::steady_clock::time_point>> ended(3);
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    writers.emplace_back([&, i] {
      std::vector<uint8_t> chunk(16384, uint8_t(i));
      while (!stop && clients[i]->WriteAll(chunk)) {
      }
    });
    readers.emplace_back([&, i] {
      (void)ReadToEnd(*clients[i]);
      ended[i].set_value(std::chrono::steady_clock::now());
    });
  }
  std::this_thread::sleep_for(300ms);
  auto cut = std::chrono::steady_clock::now();
  relay->Cut();
  for (auto& e : ended) {
    auto f = e.get_future();
    ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
    EXPECT_LT(f.get() - cut, 1s);
  }
  EXPECT_TRUE(t->Ended());  // the manager's next pass replaces it
  stop = true;
  for (auto& c : clients) (void)c->Close();
  for (auto& w : writers) w.join();
  for (auto& r : readers) r.join();
  EXPECT_TRUE(t->Close().has_value());
}

// Two tunnels at once: a packet that reaches one tunnel addressed to the other's host address
// is dropped, never forwarded across.
TEST_F(KernelDevice, TwoTunnelsStayApart) {
  auto a = MakeRelay(5);
  auto b = MakeRelay(6);
  Tunnel ta = Start(*a);
  Tunnel tb = Start(*b);
  // ICMPv6 echo requests from a's device, with valid checksums: one to b's host address (which
  // the stack would take as its own on any interface), one to b's device (which it would forward).
  auto echoRequest = [&](const std::string& to) {
    std::vector<uint8_t> p(48, 0);
    p[0] = 0x60;
    ql::io::PutBE16(&p[4], 8);
    p[6] = 58;
    p[7] = 64;
    auto src = *ql::net::ParseIP(a->DeviceAddress());
    auto dst = *ql::net::ParseIP(to);
    std::copy(src.begin(), src.end(), p.begin() + 8);
    std::copy(dst.begin(), dst.end(), p.begin() + 24);
    p[40] = 128;
    ql::io::PutBE16(&p[44], 0x1234);
    uint32_t sum = 8 + 58;  // pseudo-header: length and next header
    for (size_t i = 8; i < 48; i += 2) sum += ql::io::GetBE16(&p[i]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    ql::io::PutBE16(&p[42], uint16_t(~sum));
    return p;
  };
  ASSERT_TRUE(a->Inject(echoRequest(b->HostAddress())));
  ASSERT_TRUE(a->Inject(echoRequest(b->DeviceAddress())));
  // Both carry traffic at the same time.
  std::vector<uint8_t> fromA, fromB;
  std::thread ga([&] { fromA = HttpGet(ta, a->DeviceAddress()); });
  std::thread gb([&] { fromB = HttpGet(tb, b->DeviceAddress()); });
  ga.join();
  gb.join();
  EXPECT_EQ(fromA, file_);
  EXPECT_EQ(fromB, file_);
  EXPECT_TRUE(ta.Close().has_value());
  EXPECT_TRUE(tb.Close().has_value());
  ExpectOnlyProxiedTraffic(*a);
  ExpectOnlyProxiedTraffic(*b);  // nothing of a's device came out here
}

size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

TEST_F(KernelDevice, HundredStartStopCyclesLeaveNothingBehind) {
  auto relay = MakeRelay(7, false);
  // The first cycle starts the process's one stack.
  Tunnel first = Start(*relay);
  const int64_t port = first.UserspaceTUNPort;
  EXPECT_EQ(HttpGet(first, relay->DeviceAddress()).size(), file_.size());
  EXPECT_TRUE(first.Close().has_value());
  relay->Stop();
  const size_t fds = countEntries("/proc/self/fd"), threads = countEntries("/proc/self/task");
  for (int i = 0; i < 100; ++i) {
    Tunnel t = Start(*relay, port);  // the same port each time: it was given back
    ASSERT_EQ(t.UserspaceTUNPort, port) << "cycle " << i;
    if (i % 20 == 0) {
      auto c = Client(t, relay->DeviceAddress(), 7007);
      ASSERT_TRUE(c->WriteAll(std::string_view("x")));
      uint8_t b;
      ASSERT_TRUE(ql::io::ReadFull(*c, std::span<uint8_t>(&b, 1)));
    }
    ASSERT_TRUE(t.Close().has_value());
    relay->Stop();
  }
  EXPECT_EQ(countEntries("/proc/self/fd"), fds);
  EXPECT_EQ(countEntries("/proc/self/task"), threads);
}


// ---- the local proxy under load and shortage ----

// The descriptor of this process's socket that listens on 127.0.0.1:port, or -1.
int listeningDescriptor(int64_t port) {
  int found = -1;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (e->d_name[0] == '.' || fd == ::dirfd(d)) continue;
      int accepting = 0;
      socklen_t len = sizeof accepting;
      if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting) continue;
      sockaddr_in a{};
      len = sizeof a;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
          ntohs(a.sin_port) == port)
        found = fd;
    }
    ::closedir(d);
  }
  return found;
}

// Out of descriptors, the accept loop waits and tries again (one log line for the whole
// shortage); the client that waited in the backlog meanwhile is served once they are back.
TEST_F(KernelDevice, OutOfDescriptorsTheProxyWaitsThenServesTheWaitingClient) {
  if (const char* why = ql_test::FdShortage::Unavailable()) GTEST_SKIP() << why;
  auto relay = MakeRelay(10);
  Tunnel t = Start(*relay);
  ql::log::Capture cap(ql::log::Sink::kLine);
  // The client's socket is made before the shortage; connecting takes no descriptor.
  auto client = std::make_shared<ql::net::Socket>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(client->Handle(), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(t.UserspaceTUNPort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    ql_test::FdShortage shortage;
    ASSERT_TRUE(shortage.ok());
    ASSERT_EQ(::connect(client->Handle(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    auto pre = UserspaceTUNPreamble::For(relay->DeviceAddress(), 7007);
    ASSERT_TRUE(pre.has_value());
    ASSERT_TRUE(client->WriteAll(pre->Bytes()));
    std::this_thread::sleep_for(500ms);  // several failed accepts
  }
  EXPECT_TRUE(Echoes(*client)) << "the waiting client was never served";
  EXPECT_TRUE(Echoes(*Client(t, relay->DeviceAddress(), 7007)));
  EXPECT_FALSE(t.Ended());
  EXPECT_EQ(LinesWith(cap, "Could not accept a connection"), 1u);
  EXPECT_EQ(LinesWith(cap, "Stopped listening for connections"), 0u);
  EXPECT_TRUE(t.Close().has_value());
}

// An accept failure that is no shortage ends the loop for good: the tunnel then reports its end,
// so the manager's next pass replaces it.
TEST_F(KernelDevice, AnAcceptFailureThatIsNoShortageEndsTheTunnel) {
  auto relay = MakeRelay(11);
  Tunnel t = Start(*relay);
  auto served = Client(t, relay->DeviceAddress(), 7007);
  ASSERT_TRUE(served && Echoes(*served));
  EXPECT_FALSE(t.Ended());
  ql::log::Capture cap(ql::log::Sink::kLine);
  const int fd = listeningDescriptor(t.UserspaceTUNPort);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);  // the kernel's accept then fails with EINVAL
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!t.Ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(t.Ended());
  EXPECT_EQ(LinesWith(cap, "Stopped listening for connections"), 1u);
  EXPECT_TRUE(t.Close().has_value());
}

// At most kMaxProxyClients clients at once: while every one of them is in use, each new connection
// is closed after a short wait (one log line for the run of refusals), the earlier ones are served
// on, one that stops reading among them; a place given back is taken again. The threads stay
// bounded. (A client counts as in use for the whole test here.)
TEST_F(KernelDevice, ClientsBeyondTheBoundAreRefusedWhileTheOthersAreInUse) {
  auto relay = MakeRelay(12);
  proxyOptions options;
  options.inUse = std::chrono::minutes(10);
  auto started = connectToUserspaceTunnelLockdown(ql::Background(), relay->Connect(), 0, entry_, options);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  Tunnel& t = *started;
  const size_t threadsBefore = countEntries("/proc/self/task");
  ql::log::Capture cap(ql::log::Sink::kLine);
  std::vector<std::shared_ptr<ql::net::Socket>> served;
  // Writes to the echo server and never reads.
  auto stalled = Client(t, relay->DeviceAddress(), 7007);
  ASSERT_TRUE(stalled);
  std::thread writer([&] {
    std::vector<uint8_t> chunk(65536, 0x5a);
    while (stalled->WriteAll(chunk)) {
    }
  });
  struct joinOnExit {
    std::thread& t;
    ql::net::Socket& s;
    ~joinOnExit() {
      (void)s.Close();
      t.join();
    }
  } joined{writer, *stalled};
  for (size_t i = 1; i < kMaxProxyClients; ++i) {
    auto c = Client(t, relay->DeviceAddress(), 7007);
    ASSERT_TRUE(c && Echoes(*c)) << "client " << i;
    served.push_back(c);
  }
  for (int i = 0; i < 5; ++i) {
    auto c = Connected(t);
    ASSERT_TRUE(c);
    ASSERT_TRUE(EndedByProxy(*c)) << "client " << kMaxProxyClients + size_t(i) << " beyond the bound was served";
  }
  // Per client one task and one copier beside it, and the test's writer.
  EXPECT_LE(countEntries("/proc/self/task"), threadsBefore + 2 * kMaxProxyClients + 4);
  for (size_t i = 0; i < served.size(); ++i) EXPECT_TRUE(Echoes(*served[i])) << "client " << i + 1;
  EXPECT_EQ(LinesWith(cap, "Refused connection request: too many clients"), 1u);

  // One leaves: its place goes to the next client (once its task has seen it go).
  (void)served.back()->Close();
  served.pop_back();
  bool taken = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !taken && std::chrono::steady_clock::now() < until;) {
    auto c = Client(t, relay->DeviceAddress(), 7007);
    ASSERT_TRUE(c);
    taken = Echoes(*c);
    if (taken) served.push_back(c);
  }
  EXPECT_TRUE(taken);
  EXPECT_TRUE(t.Close().has_value());
  for (auto& c : served) EXPECT_TRUE(EndedByProxy(*c));
}

// Every place held by clients that carried traffic: a newcomer takes the place of the one quiet
// longest once it is no longer in use (here after a second), not of the first admitted; the
// others go on.
TEST_F(KernelDevice, ANewcomerTakesThePlaceOfTheClientQuietLongest) {
  auto relay = MakeRelay(16);
  proxyOptions options;
  options.inUse = 1s;
  auto started = connectToUserspaceTunnelLockdown(ql::Background(), relay->Connect(), 0, entry_, options);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  Tunnel& t = *started;
  ql::log::Capture cap(ql::log::Sink::kLine);
  std::vector<std::shared_ptr<ql::net::Socket>> clients;
  for (size_t i = 0; i < kMaxProxyClients; ++i) {
    auto c = Client(t, relay->DeviceAddress(), 7007);
    ASSERT_TRUE(c && Echoes(*c)) << "client " << i;
    clients.push_back(c);
  }
  constexpr size_t kQuiet = 20;
  std::this_thread::sleep_for(1100ms);  // none is in use any more
  for (size_t i = 0; i < clients.size(); ++i) {
    if (i == kQuiet) continue;
    EXPECT_TRUE(Echoes(*clients[i])) << "client " << i;
  }
  auto newcomer = Client(t, relay->DeviceAddress(), 7007);
  ASSERT_TRUE(newcomer);
  EXPECT_TRUE(Echoes(*newcomer));
  EXPECT_TRUE(EndedByProxy(*clients[kQuiet]));
  for (size_t i = 0; i < clients.size(); ++i) {
    if (i == kQuiet) continue;
    EXPECT_TRUE(Echoes(*clients[i])) << "client " << i;
  }
  EXPECT_EQ(LinesWith(cap, "Evicted a client for a new connection request"), 1u);
  EXPECT_TRUE(t.Close().has_value());
}

// A client that sends no preamble, or only part of it, is dropped after kProxyPreambleTimeout;
// the others are served meanwhile.
TEST_F(KernelDevice, AClientWithoutItsPreambleIsDroppedAtTheDeadline) {
  auto relay = MakeRelay(13);
  Tunnel t = Start(*relay);
  const auto start = std::chrono::steady_clock::now();
  auto silent = Connected(t);
  auto partial = Connected(t);
  ASSERT_TRUE(silent && partial);
  auto pre = UserspaceTUNPreamble::For(relay->DeviceAddress(), 7007);
  const auto bytes = pre->Bytes();
  ASSERT_TRUE(partial->WriteAll(std::span<const uint8_t>(bytes).first(10)));
  EXPECT_EQ(HttpGet(t, relay->DeviceAddress()), file_);
  for (auto* c : {&silent, &partial}) {
    EXPECT_TRUE(EndedByProxy(**c));
    EXPECT_GE(std::chrono::steady_clock::now() - start, kProxyPreambleTimeout);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, kProxyPreambleTimeout + 8s);
  EXPECT_TRUE(Echoes(*Client(t, relay->DeviceAddress(), 7007)));
  EXPECT_TRUE(t.Close().has_value());
}


// A process out of threads: std::thread throws. The client whose task cannot start is closed
// (one log line for the run), the program and the proxy go on; an accept loop that cannot start
// fails the start, and the device stream is closed.
TEST_F(KernelDevice, AThreadThatCannotStartEndsOneClientNeverTheProgram) {
  auto relay = MakeRelay(14);
  std::atomic<int> starts{0};
  proxyOptions failSecondAndThird;
  failSecondAndThird.startTask = [&](std::function<void()> fn) {
    const int n = ++starts;
    if (n == 2 || n == 3) throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
    return std::thread(std::move(fn));
  };
  ql::log::Capture cap(ql::log::Sink::kLine);
  auto t = connectToUserspaceTunnelLockdown(ql::Background(), relay->Connect(), 0, entry_, failSecondAndThird);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  for (int i = 0; i < 2; ++i) {
    auto c = Client(*t, relay->DeviceAddress(), 7007);
    ASSERT_TRUE(c);
    EXPECT_TRUE(EndedByProxy(*c)) << "client " << i;
  }
  EXPECT_EQ(LinesWith(cap, "Could not start a task for the connection request"), 1u);
  EXPECT_TRUE(Echoes(*Client(*t, relay->DeviceAddress(), 7007)));
  EXPECT_FALSE(t->Ended());
  EXPECT_TRUE(t->Close().has_value());

  proxyOptions noThreads;
  noThreads.startTask = [](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
  };
  auto stream = relay->Connect();
  auto none = connectToUserspaceTunnelLockdown(ql::Background(), stream, 0, entry_, noThreads);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message().rfind("could not setup listener. could not start the accept loop: pthread_create: ", 0), 0u)
      << none.error().Message();
  uint8_t b;
  EXPECT_TRUE(ql::Is(stream->Read(std::span<uint8_t>(&b, 1)).error(), ql::ErrClosed()));
}


// ---- a full proxy: who gives up a place ----

// A listening socket of the device's kernel on [::]:port, made on a thread inside the namespace
// (a socket stays in the namespace it was made in); -1 when that failed.
int listenOnDevice(const std::string& ns, uint16_t port) {
  int fd = -1;
  std::thread([&] {
    const int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    // setns of a network namespace wants this thread's own filesystem information.
    const bool in = ::unshare(CLONE_FS) == 0 && ::setns(nsfd, CLONE_NEWNET) == 0;
    ::close(nsfd);
    if (!in) return;
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) {
      ::close(fd);
      fd = -1;
    }
  }).join();
  return fd;
}

// The device end of the hogs' connections: each accepted and held, answering keep-alives and
// sending nothing, until the proxy ends its side.
class deviceHolder {
 public:
  explicit deviceHolder(int listener) : listener_(listener), stop_(::eventfd(0, EFD_CLOEXEC)) {
    task_ = std::thread([this] { run(); });
  }
  ~deviceHolder() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    task_.join();
    ::close(stop_);
    ::close(listener_);
  }
  deviceHolder(const deviceHolder&) = delete;

 private:
  void run() {
    std::vector<int> held;
    std::vector<pollfd> p;
    char buf[4096];
    for (;;) {
      p.assign({{listener_, POLLIN, 0}, {stop_, POLLIN, 0}});
      for (int fd : held) p.push_back({fd, POLLIN, 0});
      if (::poll(p.data(), p.size(), -1) < 0 && errno != EINTR) break;
      if (p[1].revents) break;
      std::vector<int> kept;
      for (size_t i = 2; i < p.size(); ++i) {
        // A hog sends nothing past its preamble: readable is ended.
        if (p[i].revents && ::recv(p[i].fd, buf, sizeof buf, MSG_DONTWAIT) <= 0 && errno != EAGAIN)
          ::close(p[i].fd);
        else
          kept.push_back(p[i].fd);
      }
      held.swap(kept);
      if (p[0].revents & POLLIN)
        if (const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) held.push_back(fd);
    }
    for (int fd : held) ::close(fd);
  }

  int listener_, stop_;
  std::thread task_;
};

// One job: connects to the proxy, names the device's job port and sends `token`. How long until
// the device accepted its connection (the SYN came through) and read the token; nullopt when the
// proxy ended the connection first or `within` passed. Both ends stay open in `client` and `device`.
std::optional<std::chrono::milliseconds> runJob(int64_t proxyPort, const std::string& address, uint16_t port,
                                                int listener, const std::string& token,
                                                std::shared_ptr<ql::net::Socket>& client, int& device,
                                                std::chrono::milliseconds within) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + within;
  auto dialed = ql::net::Dial("tcp", fmt::format("127.0.0.1:{}", proxyPort));
  if (!dialed) return std::nullopt;
  client = std::move(*dialed);
  auto pre = UserspaceTUNPreamble::For(address, port);
  if (!pre || !client->WriteAll(pre->Bytes()) || !client->WriteAll(std::string_view(token))) return std::nullopt;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd p[2] = {{listener, POLLIN, 0}, {client->Handle(), POLLIN, 0}};
    if (::poll(p, 2, int(left.count())) <= 0) continue;
    if (p[1].revents) return std::nullopt;  // the device sends nothing: the proxy ended it
    if (!(p[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const auto accepted = std::chrono::steady_clock::now();
    std::string got;
    char buf[64];
    while (got.size() < token.size()) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 5000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    if (got != token) {  // an earlier job's, come too late
      ::close(fd);
      continue;
    }
    device = fd;
    return std::chrono::duration_cast<std::chrono::milliseconds>(accepted - start);
  }
}

// 64 connections hold every place of the proxy, reopened the moment they are dropped: ones that
// never send their preamble, and ones that name an open device port and then stay silent.
// Jobs connecting meanwhile, past the preamble deadline, are each served within seconds
// (typically milliseconds); the run of evictions is one log line; the threads stay bounded.
TEST_F(KernelDevice, HeldPlacesDoNotShutJobsOut) {
  constexpr uint16_t kHogPort = 7100, kJobPort = 7101;
  auto relay = MakeRelay(15);
  Tunnel t = Start(*relay);
  const int jobListener = listenOnDevice(ns_->Name(), kJobPort);
  ASSERT_GE(jobListener, 0);
  struct closeOnExit {
    int fd;
    ~closeOnExit() { ::close(fd); }
  } jobListenerClosed{jobListener};
  const int hogListener = listenOnDevice(ns_->Name(), kHogPort);
  ASSERT_GE(hogListener, 0);
  deviceHolder holder(hogListener);
  std::string named;
  for (uint8_t b : UserspaceTUNPreamble::For(relay->DeviceAddress(), kHogPort)->Bytes()) named += fmt::format("{:02x}", b);
  struct Case {
    const char* name;
    std::string payload;
  };
  const Case cases[] = {{"without a preamble", ""}, {"named and silent", named}};
  const size_t threadsBefore = countEntries("/proc/self/task");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ql::log::Capture cap(ql::log::Sink::kLine);
    std::vector<ql::testpeer::PeerProcess> hogs;
    for (int i = 0; i < 4; ++i) {
      std::vector<std::string> args = {std::to_string(t.UserspaceTUNPort), std::to_string(kMaxProxyClients / 4)};
      if (!c.payload.empty()) args.push_back(c.payload);
      auto p = ql::testpeer::StartPython("tests/ios/tunnel/hog_peer.py", args);
      ASSERT_TRUE(p) << p.error().Message();
      hogs.push_back(std::move(*p));
    }
    for (auto& h : hogs) {
      auto line = h.ReadLine(30000);
      ASSERT_TRUE(line && *line == "ready") << h.Stderr();
    }
    std::vector<std::shared_ptr<ql::net::Socket>> clients;
    std::vector<int> devices;
    std::vector<long long> served;
    int shutOut = 0;
    size_t threadsMost = 0;
    const auto until = std::chrono::steady_clock::now() + kProxyPreambleTimeout + 1s;
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      std::shared_ptr<ql::net::Socket> client;
      int device = -1;
      auto took = runJob(t.UserspaceTUNPort, relay->DeviceAddress(), kJobPort, jobListener, fmt::format("job {}", i),
                         client, device, 5000ms);
      if (took)
        served.push_back(took->count());
      else
        ++shutOut;
      clients.push_back(client);
      if (device >= 0) devices.push_back(device);
      threadsMost = std::max(threadsMost, countEntries("/proc/self/task"));
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(shutOut, 0) << "of " << shutOut + int(served.size()) << " jobs";
    // Per place a task and a copier, as many for evicted clients still ending, and the test's own.
    EXPECT_LE(threadsMost, threadsBefore + 4 * kMaxProxyClients + 4);
    // The whole run of evictions, thousands of them, was one line.
    EXPECT_EQ(LinesWith(cap, "Evicted a client"), 1u);
    std::string reopened;
    for (auto& h : hogs) {
      h.CloseStdin();
      auto line = h.ReadLine(10000);
      reopened += " " + (line ? *line : h.Stderr());
    }
    std::sort(served.begin(), served.end());
    std::printf("%s: %zu jobs served, %d shut out; ms to the device's accept: median %lld, most %lld;%s\n", c.name,
                served.size(), shutOut, served.empty() ? -1ll : served[served.size() / 2],
                served.empty() ? -1ll : served.back(), reopened.c_str());
    for (auto& client : clients)
      if (client) (void)client->Close();
    for (int fd : devices) ::close(fd);
    // With the hogs gone the proxy serves as before.
    EXPECT_TRUE(Echoes(*Client(t, relay->DeviceAddress(), 7007)));
  }
  EXPECT_TRUE(t.Close().has_value());
}

}  // namespace
}  // namespace ios::tunnel
