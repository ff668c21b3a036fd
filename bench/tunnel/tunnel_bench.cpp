// The user-space tunnel against its anchor, in one run: TCP throughput and request/reply round
// trips through our stack into a network namespace where the kernel plays the device, beside the
// kernel's own TCP over the same TUN link and relay (a host-side TUN in a second namespace), the
// lockdown TUN route (the kernel's TCP in that namespace through our adapter and forwarders), the
// QUIC route (the same over our QUIC datagrams to the tests' QUIC device), and
// the relay alone (packets pushed through it with no TCP) as the ceiling. Also memory per idle
// tunnel and per proxied connection, and 32 tunnels at once with one transfer each.
// Needs root (namespaces, TUN devices); without it, says so and ends. Any argument (CI passes
// --benchmark_min_time) makes a quick run; --echo-runs=N runs only our 64 MB echo, N times, and
// counts those that stalled (no byte moved for 10 s).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "ios/tunnel/lockdown_tun.h"
#include "ios/tunnel/userspace_tunnel.h"
#include "ios/tunnel_connect.h"
#include "platform/base/log.h"
#include "tests/ios/tunnel/kernel_device.h"
#include "bench/tunnel/quic_route.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ql_tunnel_test::DeviceNamespace;
using ql_tunnel_test::TunRelay;

namespace {

constexpr int kMtu = 1500;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

size_t rssBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * size_t(::sysconf(_SC_PAGESIZE));
}

// Streams `bytes` through the echo server and reads them back; MB/s of payload one way.
double echoThroughput(ql::net::Stream& s, size_t bytes) {
  auto start = Clock::now();
  std::thread writer([&] {
    std::vector<uint8_t> chunk(65536, 0x42);
    for (size_t sent = 0; sent < bytes; sent += chunk.size())
      if (!s.WriteAll(std::span<const uint8_t>(chunk.data(), std::min(chunk.size(), bytes - sent)))) return;
  });
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  while (got < bytes) {
    auto n = s.Read(buf);
    if (!n) break;
    got += *n;
  }
  writer.join();
  if (got < bytes) return 0;
  return double(bytes) / 1e6 / seconds(Clock::now() - start);
}

// The same echo, given up when no byte moves either way for 10 s (the stack's connections are
// printed and the stream closed): false for such a stall.
bool echoWithoutStall(ql::net::Stream& s, size_t bytes) {
  std::atomic<size_t> moved{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<uint8_t> chunk(65536, 0x42);
    for (size_t sent = 0; sent < bytes; sent += chunk.size()) {
      if (!s.WriteAll(std::span<const uint8_t>(chunk.data(), std::min(chunk.size(), bytes - sent)))) return;
      moved += chunk.size();
    }
  });
  std::thread reader([&] {
    std::vector<uint8_t> buf(65536);
    for (size_t got = 0; got < bytes;) {
      auto n = s.Read(buf);
      if (!n) break;
      got += *n;
      moved += *n;
    }
    done = true;
  });
  bool stalled = false;
  size_t last = 0;
  auto movedAt = Clock::now();
  while (!done) {
    std::this_thread::sleep_for(50ms);
    if (size_t m = moved; m != last) {
      last = m;
      movedAt = Clock::now();
    } else if (Clock::now() - movedAt > 10s) {
      stalled = true;
      std::printf("no byte moved for 10 s; the stack's connections:\n%s", ios::tunnel::stackConnectionsText().c_str());
      (void)s.Close();
      break;
    }
  }
  reader.join();
  writer.join();
  return !stalled;
}

// Microseconds per 1-byte request and its reply.
double roundTrip(ql::net::Stream& s, int n) {
  uint8_t b = 1;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (!s.WriteAll(std::span<const uint8_t>(&b, 1))) return 0;
    if (!ql::io::ReadFull(s, std::span<uint8_t>(&b, 1))) return 0;
  }
  return seconds(Clock::now() - start) * 1e6 / n;
}

std::shared_ptr<ql::net::Socket> proxyClient(const ios::tunnel::Tunnel& t, const std::string& address, uint32_t port) {
  auto c = ql::net::Dial("tcp", fmt::format("127.0.0.1:{}", t.UserspaceTUNPort));
  if (!c) return nullptr;
  auto pre = ios::UserspaceTUNPreamble::For(address, port);
  if (!pre || !(*c)->WriteAll(pre->Bytes())) return nullptr;
  return std::move(*c);
}

// The host end of the kernel path: a TUN device holding the host address in a namespace of its
// own, pumped to and from the relay's stream the way the device side pumps its TUN.
class HostTun {
 public:
  HostTun(DeviceNamespace& ns, const TunRelay& relay) : ns_(ns), relay_(relay) {}
  ~HostTun() {
    if (stream_) (void)stream_->Close();
    if (toStream_.joinable()) toStream_.join();
    if (toTun_.joinable()) toTun_.join();
    if (tun_ >= 0) ::close(tun_);
  }
  std::string Create(std::shared_ptr<ql::net::Socket> stream) {
    stream_ = std::move(stream);
    // The exchange the relay expects first.
    auto req = ios::tunnel::tunnelParametersRequest();
    if (!stream_->WriteAll(req)) return "exchange write";
    uint8_t h[10];
    if (!ql::io::ReadFull(*stream_, h)) return "exchange read";
    std::vector<uint8_t> body(h[9]);
    if (!ql::io::ReadFull(*stream_, body)) return "exchange body";
    std::string name = fmt::format("qlh{}", ::getpid() % 1000000);
    tun_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    struct ifreq ifr {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
    if (tun_ < 0 || ::ioctl(tun_, TUNSETIFF, &ifr) != 0) return "host TUN";
    if (ql_tunnel_test::RunIp({"link", "set", name, "netns", ns_.Name()}) != 0) return "host TUN move";
    if (ql_tunnel_test::RunIp({"-n", ns_.Name(), "link", "set", name, "mtu", std::to_string(kMtu), "up"}) != 0)
      return "host TUN up";
    if (ql_tunnel_test::RunIp({"-n", ns_.Name(), "addr", "add", relay_.HostAddress() + "/64", "dev", name, "nodad"}) != 0)
      return "host TUN address";
    toStream_ = std::thread([this] {
      std::vector<uint8_t> p(65536);
      for (;;) {
        ssize_t n = ::read(tun_, p.data(), p.size());
        if (n <= 0 || !stream_->WriteAll(std::span<const uint8_t>(p.data(), size_t(n)))) return;
      }
    });
    toTun_ = std::thread([this] {
      ios::tunnel::PacketReader r(*stream_, kMtu);
      for (;;) {
        auto p = r.Next();
        if (!p) return;
        (void)!::write(tun_, p->data(), p->size());
      }
    });
    return "";
  }

 private:
  DeviceNamespace& ns_;
  const TunRelay& relay_;
  std::shared_ptr<ql::net::Socket> stream_;
  int tun_ = -1;
  std::thread toStream_, toTun_;
};

template <typename Fn>
void inNamespace(const std::string& ns, Fn fn) {
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::unshare(CLONE_FS) != 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "cannot enter namespace %s\n", ns.c_str());
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
}

}  // namespace

// --echo-runs=N: only our 64 MB echo, N times, each on a tunnel of its own; the stalls are counted.
int echoRuns(DeviceNamespace& dev, int runs) {
  TunRelay relay(dev, 1, kMtu, false);
  if (std::string why = relay.Create(); !why.empty()) return std::printf("%s\n", why.c_str()), 1;
  int stalls = 0, failed = 0;
  for (int i = 0; i < runs; ++i) {
    auto t = ios::tunnel::connectToUserspaceTunnelLockdown(ql::Background(), relay.Connect(), 0, ios::DeviceEntry{});
    if (!t) return std::printf("tunnel: %s\n", t.error().Message().c_str()), 1;
    auto c = proxyClient(*t, relay.DeviceAddress(), 7007);
    if (!c) {
      ++failed;
    } else {
      auto start = Clock::now();
      bool moving = echoWithoutStall(*c, size_t(64) << 20);
      stalls += !moving;
      std::printf("echo %d: %s in %.1f s\n", i + 1, moving ? "done" : "stalled", seconds(Clock::now() - start));
      std::fflush(stdout);
    }
    (void)t->Close();
  }
  std::printf("64 MB echoes through our stack: %d runs, %d stalled, %d not connected\n", runs, stalls, failed);
  return stalls + failed > 0 ? 1 : 0;
}

int main(int argc, char** argv) {
  const bool quick = argc > 1;
  if (std::string why = ql_tunnel_test::CannotMakeTun(); !why.empty()) {
    std::printf("tunnel benchmark skipped: %s\n", why.c_str());
    return 0;
  }
  ql::log::structured::SetLevel(ql::log::Level::kWarn);
  if (argc > 1 && std::string_view(argv[1]).starts_with("--echo-runs=")) {
    DeviceNamespace dev("e");
    if (std::string why = dev.Create({1}); !why.empty()) return std::printf("device namespace: %s\n", why.c_str()), 1;
    return echoRuns(dev, std::atoi(argv[1] + std::strlen("--echo-runs=")));
  }
  const size_t bulk = quick ? (size_t(1) << 20) : (size_t(64) << 20);
  const int trips = quick ? 200 : 5000;
  const int many = quick ? 4 : 32;
  const size_t eachBulk = quick ? (size_t(256) << 10) : (size_t(4) << 20);

  DeviceNamespace dev("b");
  if (std::string why = dev.Create({1, 2, 3}); !why.empty()) {
    std::printf("tunnel benchmark: device namespace: %s\n", why.c_str());
    return 1;
  }
  ios::DeviceEntry entry;

  // Ours: client -> proxy -> stack -> relay -> TUN -> kernel echo.
  TunRelay ours(dev, 1, kMtu, false);
  if (std::string why = ours.Create(); !why.empty()) return std::printf("%s\n", why.c_str()), 1;
  auto t = ios::tunnel::connectToUserspaceTunnelLockdown(ql::Background(), ours.Connect(), 0, entry);
  if (!t) return std::printf("tunnel: %s\n", t.error().Message().c_str()), 1;
  double oursMBs = 0, oursRtt = 0;
  {
    auto c = proxyClient(*t, ours.DeviceAddress(), 7007);
    oursMBs = echoThroughput(*c, bulk);
    oursRtt = roundTrip(*c, trips);
  }

  // The kernel's TCP over the same kind of TUN link and the same relay.
  DeviceNamespace host("h");
  if (std::string why = host.Create({1}); !why.empty()) return std::printf("host namespace: %s\n", why.c_str()), 1;
  TunRelay kernelRelay(dev, 2, kMtu, false);
  if (std::string why = kernelRelay.Create(); !why.empty()) return std::printf("%s\n", why.c_str()), 1;
  HostTun hostTun(host, kernelRelay);
  if (std::string why = hostTun.Create(kernelRelay.Connect()); !why.empty()) return std::printf("%s\n", why.c_str()), 1;
  double kernelMBs = 0, kernelRtt = 0;
  inNamespace(host.Name(), [&] {
    for (int attempt = 0; attempt < 50; ++attempt) {  // the kernel's address needs a moment
      auto c = ql::net::Dial("tcp", fmt::format("[{}]:7007", kernelRelay.DeviceAddress()));
      if (!c) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      kernelMBs = echoThroughput(**c, bulk);
      kernelRtt = roundTrip(**c, trips);
      break;
    }
  });

  // The QUIC route: the kernel's TCP in the host namespace through our QUIC tunnel (datagrams).
  double quicMBs = 0, quicRtt = 0;
  constexpr int kQuicMtu = 1280;  // one datagram per packet in a 1500-byte UDP path
  {
    QuicRoute quic;
    if (std::string why = quic.Start(dev, host.Name(), 40, kQuicMtu); !why.empty())
      std::printf("QUIC route: %s\n", why.c_str());
    else
      inNamespace(host.Name(), [&] {
        for (int attempt = 0; attempt < 50; ++attempt) {
          auto c = ql::net::Dial("tcp", "[fd00:40::1]:7007");
          if (!c) {
            std::this_thread::sleep_for(20ms);
            continue;
          }
          quicMBs = echoThroughput(**c, bulk);
          quicRtt = roundTrip(**c, trips);
          break;
        }
      });
  }
  // The lockdown TUN route: the kernel's TCP in the host namespace through our adapter and
  // forwarders, into a relay of the same kind.
  double lockdownMBs = 0, lockdownRtt = 0;
  TunRelay lockdownRelay(dev, 4, kMtu, false);
  if (std::string why = lockdownRelay.Create(); !why.empty()) return std::printf("%s\n", why.c_str()), 1;
  std::optional<ios::tunnel::Tunnel> lockdown;
  inNamespace(host.Name(), [&] {
    // The adapter and its address commands belong to the namespace this thread is in.
    auto lt = ios::tunnel::connectToTunnelLockdown(ql::Background(), lockdownRelay.Connect(), entry);
    if (!lt) {
      std::printf("lockdown TUN route: %s\n", lt.error().Message().c_str());
      return;
    }
    lockdown = *lt;
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto c = ql::net::Dial("tcp", fmt::format("[{}]:7007", lockdownRelay.DeviceAddress()));
      if (!c) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      lockdownMBs = echoThroughput(**c, bulk);
      lockdownRtt = roundTrip(**c, trips);
      break;
    }
  });
  if (lockdown) (void)lockdown->Close();

  // The relay alone: packets the device kernel drops at once (no next header), pushed through
  // the stream and the relay's framing into the TUN device.
  double relayMBs = 0;
  {
    TunRelay bare(dev, 3, kMtu, false);
    if (bare.Create().empty()) {
      auto s = bare.Connect();
      auto req = ios::tunnel::tunnelParametersRequest();
      uint8_t h[10];
      std::vector<uint8_t> body;
      if (s->WriteAll(req) && ql::io::ReadFull(*s, h)) {
        body.resize(h[9]);
        (void)ql::io::ReadFull(*s, body);
        std::vector<uint8_t> p(kMtu, 0);
        p[0] = 0x60;
        ql::io::PutBE16(&p[4], uint16_t(kMtu - 40));
        p[6] = 59;
        p[7] = 64;
        auto src = *ql::net::ParseIP(bare.HostAddress());
        auto dst = *ql::net::ParseIP(bare.DeviceAddress());
        std::copy(src.begin(), src.end(), p.begin() + 8);
        std::copy(dst.begin(), dst.end(), p.begin() + 24);
        std::vector<uint8_t> batch;
        for (int i = 0; i < 40; ++i) batch.insert(batch.end(), p.begin(), p.end());
        auto start = Clock::now();
        size_t sent = 0;
        while (sent < bulk) {
          if (!s->WriteAll(batch)) break;
          sent += batch.size();
        }
        // Wait until the relay has framed and written them all.
        for (int i = 0; i < 500 && bare.FromHost().size() * size_t(kMtu) < sent; ++i) std::this_thread::sleep_for(2ms);
        relayMBs = double(sent) / 1e6 / seconds(Clock::now() - start);
      }
    }
  }

  // Memory: idle tunnels, then idle proxied connections.
  std::vector<std::unique_ptr<TunRelay>> relays;
  std::vector<ios::tunnel::Tunnel> tunnels;
  size_t before = rssBytes();
  for (int i = 0; i < many; ++i) {
    auto r = std::make_unique<TunRelay>(dev, 10 + i, kMtu, false);
    if (!r->Create().empty()) break;
    auto tt = ios::tunnel::connectToUserspaceTunnelLockdown(ql::Background(), r->Connect(), 0, entry);
    if (!tt) break;
    tunnels.push_back(*tt);
    relays.push_back(std::move(r));
  }
  const size_t perTunnel = tunnels.empty() ? 0 : (rssBytes() - before) / tunnels.size();
  std::vector<std::shared_ptr<ql::net::Socket>> idle;
  before = rssBytes();
  for (int i = 0; i < 64; ++i) {
    auto c = proxyClient(*t, ours.DeviceAddress(), 7007);
    uint8_t b = 1;
    if (!c || !c->WriteAll(std::span<const uint8_t>(&b, 1)) || !ql::io::ReadFull(*c, std::span<uint8_t>(&b, 1))) break;
    idle.push_back(c);
  }
  const size_t perConn = idle.empty() ? 0 : (rssBytes() - before) / idle.size();
  for (auto& c : idle) (void)c->Close();

  // Every tunnel at once, one transfer each.
  std::vector<double> each(tunnels.size());
  auto start = Clock::now();
  {
    std::vector<std::thread> ts;
    for (size_t i = 0; i < tunnels.size(); ++i)
      ts.emplace_back([&, i] {
        auto c = proxyClient(tunnels[i], relays[i]->DeviceAddress(), 7007);
        if (c) each[i] = echoThroughput(*c, eachBulk);
      });
    for (auto& th : ts) th.join();
  }
  const double wall = seconds(Clock::now() - start);
  size_t done = 0;
  for (double e : each) done += e > 0;
  for (auto& tt : tunnels) (void)tt.Close();
  (void)t->Close();

  std::printf("tunnel benchmark (%s run, MTU %d, echo server in the device namespace)\n", quick ? "quick" : "full", kMtu);
  std::printf("  throughput  ours %.1f MB/s   kernel TCP over the same TUN link and relay %.1f MB/s   ratio %.2f\n",
              oursMBs, kernelMBs, kernelMBs > 0 ? oursMBs / kernelMBs : 0.0);
  std::printf("  round trip  ours %.1f us   kernel %.1f us   ratio (kernel/ours, higher is better) %.2f\n", oursRtt,
              kernelRtt, oursRtt > 0 ? kernelRtt / oursRtt : 0.0);
  std::printf("  QUIC route (MTU %d, kernel TCP over our QUIC datagrams)  %.1f MB/s   round trip %.1f us   "
              "throughput ratio to the kernel path %.2f\n",
              kQuicMtu, quicMBs, quicRtt, kernelMBs > 0 ? quicMBs / kernelMBs : 0.0);
  std::printf("  lockdown TUN route  %.1f MB/s (ratio to kernel TCP %.2f)   round trip %.1f us (kernel/ours %.2f)\n",
              lockdownMBs, kernelMBs > 0 ? lockdownMBs / kernelMBs : 0.0, lockdownRtt,
              lockdownRtt > 0 ? kernelRtt / lockdownRtt : 0.0);
  std::printf("  relay alone (ceiling, host to device) %.1f MB/s\n", relayMBs);
  std::printf("  memory  %.1f KiB per idle tunnel (%zu tunnels)   %.1f KiB per idle proxied connection (%zu)\n",
              double(perTunnel) / 1024, tunnels.size(), double(perConn) / 1024, idle.size());
  std::printf("  %zu tunnels at once, one %.1f MB echo each: %zu completed, %.1f MB/s together\n", tunnels.size(),
              double(eachBulk) / 1e6, done, double(eachBulk) * double(done) / 1e6 / wall);
  return 0;
}
