// 64 MB echoes through the user-space stack into the kernel while both directions' windows fill:
// the echo server in the device namespace has socket buffers of a quarter of our windows and
// echoes each piece before it reads the next, so it stops reading while its replies wait; the
// proxy's clients read the echo with pauses of up to 3 s. The kernel's receive queue fills, its
// window closes or shrinks below a segment, it drops segments it has no room for, and our stack
// has to probe and retransmit into that window while its own window closes and opens again.
// A connection that moves no byte either way for 10 s has stalled; the failure shows the stack's
// connections (stackConnectionsText).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "ios/tunnel/userspace_tunnel.h"
#include "ios/tunnel_connect.h"
#include "platform/base/log.h"
#include "tests/ios/tunnel/kernel_device.h"

namespace ios::tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ql_tunnel_test::DeviceNamespace;
using ql_tunnel_test::TunRelay;

constexpr int kMtu = 1500;
constexpr uint32_t kSlowEchoPort = 7011;
constexpr size_t kEchoBytes = size_t(64) << 20;
constexpr auto kStall = 10s;
// The echoes run until done or until this much time has gone, so the binary stays near a minute.
constexpr auto kBudget = 45s;
constexpr int kConnections = 6;

// One thread per connection; each reads a piece of random size, echoes it whole, sometimes
// pauses. argv: receive and send buffer sizes.
constexpr const char* kSlowEcho =
    "import socket,sys,threading,random,time\n"
    "rcv,snd=int(sys.argv[1]),int(sys.argv[2])\n"
    "s=socket.socket(socket.AF_INET6);s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
    "s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,rcv);s.setsockopt(socket.SOL_SOCKET,socket.SO_SNDBUF,snd)\n"
    "s.bind(('::',7011));s.listen(16);print('ready',flush=True)\n"
    "def serve(c,rng):\n"
    "  while True:\n"
    "    d=c.recv(rng.choice((700,4096,32768)))\n"
    "    if not d: break\n"
    "    c.sendall(d)\n"
    "    if rng.random()<0.002: time.sleep(rng.uniform(0.02,0.3))\n"
    "  c.close()\n"
    "n=0\n"
    "while True:\n"
    "  c,_=s.accept();n+=1;threading.Thread(target=serve,args=(c,random.Random(n)),daemon=True).start()\n";

uint8_t patternAt(size_t i, uint32_t seed) { return uint8_t((i * 131 + (i >> 12) + seed) & 0xff); }

class FullWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = ql_tunnel_test::CannotMakeTun();
    if (!skip_.empty()) return;
    ns_ = new DeviceNamespace("w");
    skip_ = ns_->Create({1});
    if (!skip_.empty()) {
      skip_ = "cannot set up the device namespace: " + skip_;
      return;
    }
    auto echo = ql::testpeer::PeerProcess::Start({"/usr/sbin/ip", "netns", "exec", ns_->Name(), "/usr/bin/python3",
                                                  "-u", "-c", kSlowEcho, "262144", "262144"});
    if (!echo) {
      skip_ = echo.error().Message();
      return;
    }
    echo_ = new ql::testpeer::PeerProcess(std::move(*echo));
    if (auto line = echo_->ReadLine(20000); !line || *line != "ready") skip_ = "the slow echo server did not start";
  }
  static void TearDownTestSuite() {
    if (echo_ != nullptr) {
      ::kill(echo_->Pid(), SIGTERM);
      echo_->Wait(2000);
    }
    delete echo_;
    echo_ = nullptr;
    delete ns_;
    ns_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ql::log::structured::SetLevel(ql::log::Level::kWarn);
  }

  static std::shared_ptr<ql::net::Socket> Client(const Tunnel& t, const std::string& address) {
    auto c = ql::net::Dial("tcp", fmt::format("127.0.0.1:{}", t.UserspaceTUNPort));
    if (!c) return nullptr;
    auto pre = UserspaceTUNPreamble::For(address, kSlowEchoPort);
    if (!pre || !(*c)->WriteAll(pre->Bytes())) return nullptr;
    // Small buffers here too, so the client's pauses reach back to the stack at once.
    int small = 16384;
    ::setsockopt((*c)->Handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt((*c)->Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    return std::move(*c);
  }

  static inline std::string skip_;
  static inline DeviceNamespace* ns_ = nullptr;
  static inline ql::testpeer::PeerProcess* echo_ = nullptr;
};

// One echo: written in full on one thread, read back with pauses on another and compared.
struct echoRun {
  std::shared_ptr<ql::net::Socket> conn;
  uint32_t seed = 0;
  std::atomic<size_t> sent{0}, got{0};
  std::atomic<bool> done{false}, stopping{false};
  std::string fault;
  std::thread writer, reader;

  void Start() {
    writer = std::thread([this] {
      std::vector<uint8_t> chunk(65536);
      for (size_t at = 0; at < kEchoBytes; at += chunk.size()) {
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = patternAt(at + i, seed);
        if (!conn->WriteAll(chunk)) return;
        sent = at + chunk.size();
      }
    });
    reader = std::thread([this] {
      std::minstd_rand rng(seed);
      std::vector<uint8_t> buf(65536);
      size_t nextPause = 1 << 20;
      size_t at = 0;
      while (at < kEchoBytes) {
        auto n = conn->Read(std::span<uint8_t>(buf.data(), 1 + rng() % buf.size()));
        if (!n) {
          if (!stopping)
            fault = fmt::format("the echo ended at {} of {} bytes: {}", at, kEchoBytes, n.error().Message());
          break;
        }
        for (size_t i = 0; i < *n; ++i)
          if (buf[i] != patternAt(at + i, seed)) {
            if (fault.empty()) fault = fmt::format("byte {} of the echo differs", at + i);
          }
        if (!fault.empty()) break;
        at += *n;
        got = at;
        if (at >= nextPause) {
          std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 3000));
          nextPause = at + (256 << 10) + rng() % (2 << 20);
        }
      }
      done = true;
    });
  }
  void Join() {
    if (writer.joinable()) writer.join();
    if (reader.joinable()) reader.join();
  }
};

TEST_F(FullWindows, EchoesKeepMovingWhenBothWindowsFill) {
  TunRelay relay(*ns_, 1, kMtu, false);
  ASSERT_EQ(relay.Create(), "");
  auto t = connectToUserspaceTunnelLockdown(ql::Background(), relay.Connect(), 0, ios::DeviceEntry{});
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  std::vector<std::unique_ptr<echoRun>> runs;
  for (int i = 0; i < kConnections; ++i) {
    auto r = std::make_unique<echoRun>();
    r->seed = uint32_t(i);
    r->conn = Client(*t, relay.DeviceAddress());
    ASSERT_NE(r->conn, nullptr);
    r->Start();
    runs.push_back(std::move(r));
  }
  const auto start = Clock::now();
  std::vector<size_t> lastMoved(runs.size());
  std::vector<Clock::time_point> movedAt(runs.size(), start);
  std::string stalled;
  while (stalled.empty() && Clock::now() - start < kBudget) {
    bool all = true;
    for (size_t i = 0; i < runs.size(); ++i) {
      auto& r = *runs[i];
      if (r.done) continue;
      all = false;
      size_t moved = r.sent + r.got;
      if (moved != lastMoved[i]) {
        lastMoved[i] = moved;
        movedAt[i] = Clock::now();
      } else if (Clock::now() - movedAt[i] > kStall) {
        stalled = fmt::format("echo {} stopped {:.1f} s in at {} bytes written, {} read back; the stack's connections:\n{}",
                              i, std::chrono::duration<double>(movedAt[i] - start).count(), size_t(r.sent),
                              size_t(r.got), stackConnectionsText());
      }
    }
    if (all) break;
    std::this_thread::sleep_for(50ms);
  }
  for (auto& r : runs) {
    r->stopping = true;
    (void)r->conn->Close();
  }
  for (auto& r : runs) r->Join();
  EXPECT_EQ(stalled, "") << "no byte moved for 10 s";
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i]->fault, "") << "echo " << i;
  (void)t->Close();
}

}  // namespace
}  // namespace ios::tunnel
