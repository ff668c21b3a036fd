// The port forwarder against the simulated daemon and a device-side HTTP server (Python's
// http.server), with curl as a real client.
#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "ios/forward/forward.h"
#include "platform/base/log.h"
#include "tests/support/peer/peer.h"
#include "tests/support/sim/service_fixture.h"

namespace ios::forward {
namespace {

using json = nlohmann::json;
using ql::testsim::ScopedEnv;
using namespace std::chrono_literals;

constexpr uint16_t kHttpPort = 8100;
constexpr uint16_t kStallPort = 8102;      // never reads, sends nothing
constexpr uint16_t kStallSendPort = 8103;  // never reads, sends until stuck, then leaves

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}
int Fds() { return CountEntries("/proc/self/fd") - 1; }  // less the one opendir holds
int Threads() { return CountEntries("/proc/self/task"); }

// Waits (generously) until f() == want; returns the last value.
template <typename F>
int WaitFor(F f, int want) {
  int v = f();
  for (int i = 0; i < 1000 && v != want; ++i) {
    std::this_thread::sleep_for(20ms);
    v = f();
  }
  return v;
}

// Sends until the peer has taken everything sent yet has room for little more (whoever should
// read it has stopped), so that the end of stream that follows still reaches it: a client that
// filled every buffer could not be seen leaving by anybody. The bytes sent.
size_t PacedFill(ql::net::Socket& s) {
  constexpr uint32_t kRoom = 24u << 10;
  const int fd = s.Handle();
  const std::vector<uint8_t> bytes(1u << 20);
  size_t sent = 0, piece = 4096;
  while (sent < (256u << 20)) {
    if (!s.WriteAll(std::span(bytes.data(), piece))) return sent;
    sent += piece;
    int unacked = 1;
    for (int i = 0; i < 20000 && unacked > 0; ++i) {
      if (::ioctl(fd, TIOCOUTQ, &unacked) != 0) return sent;
      if (unacked > 0) std::this_thread::sleep_for(500us);
    }
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info) return sent;
    if (info.tcpi_snd_wnd < kRoom) return sent;
    // Each round waits for an acknowledgement: large pieces while the window is wide.
    piece = std::clamp<size_t>(info.tcpi_snd_wnd - kRoom / 2, 4096, bytes.size());
  }
  return sent;
}

uint16_t FreePort() {
  auto l = ql::net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  return l ? (*l)->Port() : 0;
}

TEST(Forward, PortChecks) {
  struct Case {
    uint16_t host, phone;
    std::string want;
  } cases[] = {
      {0, 0, "forward: invalid host port: port must be at least 1"},
      {0, 8100, "forward: invalid host port: port must be at least 1"},
      {18101, 0, "forward: invalid target port: port must be at least 1"},
  };
  for (const auto& c : cases) {
    auto f = Forward(DeviceEntry{}, c.host, c.phone);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Message(), c.want);
  }
  auto taken = ql::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken.has_value());
  const int threads = Threads();
  auto f = Forward(DeviceEntry{}, (*taken)->Port(), 8100);
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().Message().starts_with("forward: failed listener with err: ")) << f.error().Message();
  EXPECT_EQ(Threads(), threads);
}

TEST(Forward, AcceptLoopBacksOffOnPersistentErrors) {
  ql::Signal quit;
  std::atomic<int> accepts{0}, served{0};
  std::thread loop([&] {
    internal::connectionAccept(
        [&]() -> ql::Result<std::unique_ptr<ql::net::Socket>> {
          ++accepts;
          return ql::Fail(ql::Error("accept: too many open files"));
        },
        quit, 8100, [&](std::unique_ptr<ql::net::Socket>) { ++served; });
  });
  std::this_thread::sleep_for(300ms);
  quit.Fire();
  loop.join();  // a pause ends with quit
  // Pauses of 5, 10, 20, 40, 80, 160 ms: a handful of tries in 300 ms; a spinning loop makes
  // hundreds of thousands.
  EXPECT_GE(accepts.load(), 1);
  EXPECT_LE(accepts.load(), 12);
  EXPECT_EQ(served.load(), 0);
}

class ForwardSim : public ql::testsim::SuiteSimTest {
 protected:
  static void SetUpTestSuite() {
    StartSuite({{"devices", json::array({{{"services",
                                           {{"com.quay.test.http", {{"port", kHttpPort}, {"ssl", false}, {"listening", true}}},
                                            {"com.quay.test.stall", {{"port", kStallPort}, {"ssl", false}, {"listening", true}}},
                                            {"com.quay.test.stallsend",
                                             {{"port", kStallSendPort}, {"ssl", false}, {"listening", true},
                                              {"handler", "com.quay.test.stall"}, {"send", true}}}}}}})}});
  }
  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    env_ = std::make_unique<ScopedEnv>("USBMUXD_SOCKET_ADDRESS", sim_->UsbmuxAddress());
    device_ = ql::testsim::ReadyEntry(*sim_);
    // The process's one deadline timer thread starts with the first deadline and stays for good:
    // start it before any test counts threads.
    auto warm = ql::WithTimeout(ql::Background(), 1h);
    warm.cancel();
  }
  // Every pair of a test has ended once its clients are gone.
  void TearDown() override { EXPECT_TRUE(internal::WaitForProxies(std::chrono::seconds(20))); }
  std::unique_ptr<ConnListener> Start(uint16_t phonePort = kHttpPort) {
    auto f = Forward(device_, FreePort(), phonePort);
    EXPECT_TRUE(f.has_value()) << f.error().Message();
    return f ? std::move(*f) : nullptr;
  }
  static std::unique_ptr<ql::net::Socket> Dial(uint16_t port) {
    auto c = ql::net::Dial("tcp", fmt::format("127.0.0.1:{}", port));
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
  // Sends a GET and reads the whole answer (the request asks the server to close after it).
  static std::string Get(ql::net::Socket& s, const std::string& path, size_t stopAfter = SIZE_MAX) {
    std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: device\r\nConnection: close\r\n\r\n", path);
    EXPECT_TRUE(s.WriteAll(req).has_value());
    return ReadAll(s, stopAfter);
  }
  static std::string ReadAll(ql::net::Socket& s, size_t stopAfter = SIZE_MAX) {
    std::string got;
    uint8_t buf[64 * 1024];
    while (got.size() < stopAfter) {
      auto n = s.Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    return got;
  }
  // The body of a whole HTTP answer; empty when the answer is cut short.
  static std::string Body(const std::string& answer) {
    size_t end = answer.find("\r\n\r\n");
    size_t cl = answer.find("Content-Length: ");
    if (end == std::string::npos || cl == std::string::npos) return {};
    size_t want = std::stoul(answer.substr(cl + 16));
    std::string body = answer.substr(end + 4);
    return body.size() == want ? body : std::string();
  }
  static bool PatternOk(const std::string& body) {
    for (size_t i = 0; i < body.size(); ++i)
      if (uint8_t(body[i]) != uint8_t(i % 256)) return false;
    return true;
  }
  static int LogCount(const std::string& event) {
    int n = 0;
    for (const auto& e : sim_->RequestLog("service")) n += e.value("event", "") == event;
    return n;
  }

  std::unique_ptr<ScopedEnv> env_;
  DeviceEntry device_;
};

TEST_F(ForwardSim, CurlThroughTheForwardedPort) {
  auto fwd = Start();
  ASSERT_NE(fwd, nullptr);
  const std::string url = fmt::format("http://127.0.0.1:{}", fwd->Port());
  auto status = ql::testpeer::PeerProcess::Start(
      {"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "30", "-w", "\\n", url + "/status"});
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  auto line = status->ReadLine();
  ASSERT_TRUE(line.has_value()) << line.error().Message() << status->Stderr();
  json j = json::parse(*line);
  EXPECT_EQ(j["value"]["ready"], true);
  EXPECT_EQ(status->Wait(), 0);
  // A larger answer and a request body: both directions carry everything.
  auto big = ql::testpeer::PeerProcess::Start({"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "60", "-o",
                                               "/dev/null", "-w", "%{http_code} %{size_download}\\n",
                                               url + "/bytes/3000000"});
  ASSERT_TRUE(big.has_value());
  auto bigLine = big->ReadLine();
  ASSERT_TRUE(bigLine.has_value()) << big->Stderr();
  EXPECT_EQ(*bigLine, "200 3000000");
  EXPECT_EQ(big->Wait(), 0);
  auto echo = ql::testpeer::PeerProcess::Start({"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "30",
                                                "--data-binary", "ping through the forward", "-w", "\\n", url + "/echo"});
  ASSERT_TRUE(echo.has_value());
  auto echoLine = echo->ReadLine();
  ASSERT_TRUE(echoLine.has_value()) << echo->Stderr();
  EXPECT_EQ(*echoLine, "ping through the forward");
  EXPECT_EQ(echo->Wait(), 0);
  // The listener is on 127.0.0.1 only.
  EXPECT_FALSE(ql::net::Dial("tcp", fmt::format("127.0.0.2:{}", fwd->Port())).has_value());
  EXPECT_TRUE(fwd->Close().has_value());
  EXPECT_TRUE(fwd->Close().has_value());
}

TEST_F(ForwardSim, ClosedDevicePortDisconnectsTheClient) {
  auto fwd = Start(9);
  ASSERT_NE(fwd, nullptr);
  auto c = Dial(fwd->Port());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(ReadAll(*c), "");  // closed at once, nothing sent
  // The same through the proxy itself: the error names the port and the daemon's answer.
  auto l = ql::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto client = Dial((*l)->Port());
  auto accepted = (*l)->Accept();
  ASSERT_TRUE(accepted.has_value());
  auto st = StartNewProxyConnection(std::move(*accepted), device_.DeviceID, 9);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("could not connect to port:9 on iOS: ")) << st.error().Message();
  EXPECT_GT(st.error().Message().size(), std::string("could not connect to port:9 on iOS: ").size());
  EXPECT_EQ(ReadAll(*client), "");
  // The forwarder keeps accepting after a refused client.
  fwd = Start();
  auto ok = Dial(fwd->Port());
  EXPECT_FALSE(Body(Get(*ok, "/status")).empty());
}

TEST_F(ForwardSim, CloseDuringATransferLetsItFinishAndRefusesNewClients) {
  auto fwd = Start();
  ASSERT_NE(fwd, nullptr);
  const uint16_t port = fwd->Port();
  auto c = Dial(port);
  ASSERT_NE(c, nullptr);
  const size_t size = 20'000'000;
  std::string first = Get(*c, fmt::format("/bytes/{}", size), 100'000);
  ASSERT_GE(first.size(), 100'000u);
  ASSERT_TRUE(fwd->Close().has_value());
  EXPECT_FALSE(ql::net::Dial("tcp", fmt::format("127.0.0.1:{}", port)).has_value());
  std::string body = Body(first + ReadAll(*c));
  EXPECT_EQ(body.size(), size);
  EXPECT_TRUE(PatternOk(body));
}

TEST_F(ForwardSim, TwoClientsAtOnce) {
  auto fwd = Start();
  ASSERT_NE(fwd, nullptr);
  auto a = Dial(fwd->Port());
  auto b = Dial(fwd->Port());
  ASSERT_TRUE(a && b);
  // Both requests are in flight before either answer is read.
  ASSERT_TRUE(a->WriteAll("GET /bytes/4000000 HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n").has_value());
  ASSERT_TRUE(b->WriteAll("GET /bytes/3000001 HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n").has_value());
  std::string ra, rb;
  std::thread ta([&] { ra = ReadAll(*a); });
  std::thread tb([&] { rb = ReadAll(*b); });
  ta.join();
  tb.join();
  std::string ba = Body(ra), bb = Body(rb);
  EXPECT_EQ(ba.size(), 4'000'000u);
  EXPECT_EQ(bb.size(), 3'000'001u);
  EXPECT_TRUE(PatternOk(ba));
  EXPECT_TRUE(PatternOk(bb));
}

TEST_F(ForwardSim, HundredCyclesLeaveNoDescriptorOrThreadBehind) {
  const int fds = Fds(), threads = Threads();
  auto fwd = Start();
  ASSERT_NE(fwd, nullptr);
  const int withListener = Threads();
  EXPECT_EQ(withListener, threads + 1);  // the accept task
  for (int i = 0; i < 100; ++i) {
    auto c = Dial(fwd->Port());
    ASSERT_NE(c, nullptr);
    ASSERT_FALSE(Body(Get(*c, "/status")).empty()) << "cycle " << i;
  }
  EXPECT_EQ(WaitFor(Threads, withListener), withListener);
  ASSERT_TRUE(fwd->Close().has_value());
  fwd.reset();
  EXPECT_EQ(WaitFor(Threads, threads), threads);
  EXPECT_EQ(WaitFor(Fds, fds), fds);
}

TEST_F(ForwardSim, ClientThatStopsReadingThenLeavesEndsThePair) {
  auto fwd = Start();
  ASSERT_NE(fwd, nullptr);
  const int threads = Threads();
  const int closedBefore = LogCount("http_closed");
  ql::log::Capture logged(ql::log::Sink::kStderr);
  auto c = Dial(fwd->Port());
  ASSERT_NE(c, nullptr);
  // The device sends far more than the socket buffers hold; the client reads none of it.
  ASSERT_TRUE(c->WriteAll("GET /bytes/1000000000 HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n").has_value());
  auto asked = [](const std::vector<json>& l) {
    for (const auto& e : l)
      if (e.value("event", "") == "http" && e.value("path", "") == "/bytes/1000000000") return true;
    return false;
  };
  ASSERT_TRUE(asked(sim_->WaitForLog(asked, 20000)));
  ASSERT_TRUE(c->Close().has_value());
  // Both sockets of the pair go: the device side's server sees its connection end.
  (void)sim_->WaitForLog([&](const std::vector<json>&) { return LogCount("http_closed") > closedBefore; }, 20000);
  EXPECT_GT(LogCount("http_closed"), closedBefore);
  EXPECT_EQ(WaitFor(Threads, threads), threads);
  EXPECT_TRUE(internal::WaitForProxies(std::chrono::seconds(20)));
  // Both copiers said they were done.
  int toClient = 0, toDevice = 0;
  for (const auto& w : logged.Writes()) {
    toClient += w.find("forward: close clientConn <-- deviceConn") != std::string::npos;
    toDevice += w.find("forward: close clientConn --> deviceConn") != std::string::npos;
  }
  EXPECT_EQ(toClient, 1);
  EXPECT_EQ(toDevice, 1);
}

// Polls the captured log for a line holding `text` (up to 10 s).
bool WaitForLine(const ql::log::Capture& logged, std::string_view text) {
  for (int i = 0; i < 1000; ++i) {
    for (const auto& w : logged.Writes())
      if (w.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Both copiers of a pair said they were done.
void ExpectBothCopiersEnded(const ql::log::Capture& logged) {
  int toClient = 0, toDevice = 0;
  for (const auto& w : logged.Writes()) {
    toClient += w.find("forward: close clientConn <-- deviceConn") != std::string::npos;
    toDevice += w.find("forward: close clientConn --> deviceConn") != std::string::npos;
  }
  EXPECT_EQ(toClient, 1);
  EXPECT_EQ(toDevice, 1);
}

// The device stops reading and sends nothing; the client's bytes pile up behind the copier that
// is stuck writing to the device, and then the client leaves. Its end has reached the forwarder,
// behind bytes the device will never take: the pair ends anyway.
TEST_F(ForwardSim, DeviceThatStopsReadingThenClientLeavesEndsThePair) {
  auto fwd = Start(kStallPort);
  ASSERT_NE(fwd, nullptr);
  const int threads = Threads(), fds = Fds();
  ql::log::Capture logged(ql::log::Sink::kStderr);
  auto c = Dial(fwd->Port());
  ASSERT_NE(c, nullptr);
  // The kernel takes the first bytes before the forwarder has accepted: wait for the pair.
  ASSERT_TRUE(WaitForLine(logged, "Connected to port"));
  const size_t sent = PacedFill(*c);
  ASSERT_GT(sent, size_t(64 << 10)) << "more than the copier's buffer must be stuck";
  ASSERT_TRUE(c->Close().has_value());
  EXPECT_TRUE(internal::WaitForProxies(std::chrono::seconds(3)));
  EXPECT_EQ(WaitFor(Threads, threads), threads);
  EXPECT_EQ(WaitFor(Fds, fds), fds);
  ExpectBothCopiersEnded(logged);
}

// The mirror: the client stops reading and sends nothing, the device fills what it can and
// leaves. The pair ends while the client still holds its connection.
TEST_F(ForwardSim, ClientThatStopsReadingThenDeviceLeavesEndsThePair) {
  auto fwd = Start(kStallSendPort);
  ASSERT_NE(fwd, nullptr);
  ql::log::Capture logged(ql::log::Sink::kStderr);
  auto c = Dial(fwd->Port());
  ASSERT_NE(c, nullptr);
  const int before = LogCount("stall_sent");
  (void)sim_->WaitForLog([&](const std::vector<json>&) { return LogCount("stall_sent") > before; }, 30000);
  ASSERT_GT(LogCount("stall_sent"), before);
  EXPECT_TRUE(internal::WaitForProxies(std::chrono::seconds(3)));
  ExpectBothCopiersEnded(logged);
  // What the client gets is cut short, and ends.
  std::string got = ReadAll(*c);
  EXPECT_FALSE(got.empty());
}

}  // namespace
}  // namespace ios::forward
