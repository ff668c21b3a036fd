// The user-space tunnel against its anchor, in one run: TCP throughput and request/reply round
// trips through our stack into a network namespace where the kernel plays the device, beside the
// kernel's own TCP over the same TUN link and relay (a host-side TUN in a second namespace). The
// two take turns in several short rounds (which goes first alternates), so a burst of load from
// elsewhere on the machine hits both: the figures are the medians of the rounds' ratios. Beside
// them: a thread wake-up probe (so runs on different machines compare), the thread hand-offs per
// MB on both paths, the lockdown TUN route (the kernel's TCP in that namespace through our
// adapter and forwarders), the QUIC route (the same over our QUIC datagrams to the tests' QUIC
// device), the relay alone (packets pushed through it with no TCP) as the ceiling, memory per idle
// tunnel and per proxied connection, and 32 tunnels at once with one transfer each (beside 32
// kernel connections over its one link), with the peak memory meanwhile.
// Needs root (namespaces, TUN devices); without it, says so and ends. --soak[=N] runs a 64 MB
// echo through our tunnel N times (50) and counts stalls (10 s without progress, the stack's
// connections printed); any other argument (CI passes --benchmark_min_time) makes a quick run.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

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

// A transfer with no progress for this long has stalled: its stream is closed and it counts as
// one, so a stall shows in the figures instead of hanging the run.
constexpr auto kStall = 10s;
std::atomic<int> stalls{0};

struct Echo {
  double mbs = 0;  // 0 when the stream failed or stalled
  bool stalled = false;
  size_t got = 0;  // bytes read back
};

// Streams `bytes` through the echo server and reads them back; MB/s of payload one way.
Echo echo(ql::net::Stream& s, size_t bytes) {
  auto start = Clock::now();
  std::atomic<size_t> got{0};
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false, stalled = false;
  std::thread watchdog([&] {
    size_t last = 0;
    auto moved = Clock::now();
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, 100ms, [&] { return finished; })) {
      if (size_t g = got.load(); g != last) {
        last = g;
        moved = Clock::now();
      } else if (Clock::now() - moved >= kStall) {
        stalled = true;
        // What the stack holds for the connection that stopped, before it is closed.
        std::printf("  stalled: %s\n", ios::tunnel::stackConnectionsText().c_str());
        (void)s.Close();  // ends both halves of the transfer
        return;
      }
    }
  });
  std::thread writer([&] {
    std::vector<uint8_t> chunk(65536, 0x42);
    for (size_t sent = 0; sent < bytes; sent += chunk.size())
      if (!s.WriteAll(std::span<const uint8_t>(chunk.data(), std::min(chunk.size(), bytes - sent)))) return;
  });
  std::vector<uint8_t> buf(65536);
  size_t n = 0;
  while (n < bytes) {
    auto r = s.Read(buf);
    if (!r) break;
    n += *r;
    got.store(n);
  }
  writer.join();
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_one();
  watchdog.join();
  Echo e{0, stalled, n};
  if (stalled) ++stalls;
  if (!stalled && n >= bytes) e.mbs = double(bytes) / 1e6 / seconds(Clock::now() - start);
  return e;
}

double echoThroughput(ql::net::Stream& s, size_t bytes) { return echo(s, bytes).mbs; }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// The machine's own pace: microseconds from one thread's notify until the thread it wakes runs,
// over a ping-pong through a condition variable (median and 90th percentile).
struct WakeProbe {
  double medianUs = 0, p90Us = 0;
};

WakeProbe wakeProbe(int n) {
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;  // whose move: 0 the main thread, 1 the other
  Clock::time_point sent;
  std::vector<double> lat;
  lat.reserve(size_t(2 * n));
  auto play = [&](int me) {
    for (int i = 0; i < n; ++i) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return turn == me; });
      if (i > 0 || me == 1) lat.push_back(seconds(Clock::now() - sent) * 1e6);
      turn = 1 - me;
      sent = Clock::now();
      lock.unlock();
      cv.notify_one();
    }
  };
  std::thread other(play, 1);
  play(0);
  other.join();
  return {median(lat), percentile(lat, 0.9)};
}

// Thread hand-offs of the whole process (voluntary context switches: a thread slept and another
// woke it) and our tunnel's own counts.
struct Handoffs {
  double switches = 0, outbound = 0, reads = 0, writes = 0, notifies = 0, copier = 0, inbound = 0;

  static Handoffs Now() {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    auto& t = ios::tunnel::tunnelHandoffs();
    constexpr auto r = std::memory_order_relaxed;
    return {double(ru.ru_nvcsw), double(t.outboundWakes.load(r)), double(t.readWakes.load(r)),
            double(t.writeWakes.load(r)), double(t.notifies.load(r)), double(t.copierReads.load(r)),
            double(t.inboundReads.load(r))};
  }
  Handoffs operator-(const Handoffs& o) const {
    return {switches - o.switches, outbound - o.outbound, reads - o.reads, writes - o.writes,
            notifies - o.notifies, copier - o.copier,     inbound - o.inbound};
  }
  void add(const Handoffs& o) {
    switches += o.switches, outbound += o.outbound, reads += o.reads;
    writes += o.writes, notifies += o.notifies, copier += o.copier, inbound += o.inbound;
  }
  Handoffs per(double mb) const {
    return {switches / mb, outbound / mb, reads / mb, writes / mb, notifies / mb, copier / mb, inbound / mb};
  }
};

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

// A 64 MB echo through our tunnel `runs` times, each on a new proxied connection; a run with no
// progress for 10 s is a stall (its connection is closed and the next run starts). 1 when any stalled.
int soak(DeviceNamespace& dev, int runs) {
  TunRelay relay(dev, 1, kMtu, false);
  relay.Record(false);
  if (std::string why = relay.Create(); !why.empty()) return std::printf("%s\n", why.c_str()), 1;
  ios::DeviceEntry entry;
  auto t = ios::tunnel::connectToUserspaceTunnelLockdown(ql::Background(), relay.Connect(), 0, entry);
  if (!t) return std::printf("tunnel: %s\n", t.error().Message().c_str()), 1;
  constexpr size_t kBytes = size_t(64) << 20;
  int failed = 0;
  std::vector<double> rates;
  std::printf("tunnel soak: %d runs of a %zu MB echo through our tunnel (a stall: %llds without progress)\n", runs,
              kBytes >> 20, static_cast<long long>(kStall.count()));
  for (int run = 1; run <= runs; ++run) {
    auto c = proxyClient(*t, relay.DeviceAddress(), 7007);
    if (!c) {
      std::printf("  run %d: no proxied connection\n", run);
      ++failed;
      continue;
    }
    const Echo e = echo(*c, kBytes);
    (void)c->Close();
    if (e.stalled) {
      std::printf("  run %d: STALL after %.1f MB\n", run, double(e.got) / 1e6);
    } else if (e.mbs == 0) {
      ++failed;
      std::printf("  run %d: failed after %.1f MB\n", run, double(e.got) / 1e6);
    } else {
      rates.push_back(e.mbs);
      std::printf("  run %d: %.1f MB/s\n", run, e.mbs);
    }
    std::fflush(stdout);
  }
  (void)t->Close();
  std::printf("tunnel soak: %d stalls, %d failed, %zu completed (median %.1f MB/s, slowest %.1f MB/s)\n", stalls.load(),
              failed, rates.size(), median(rates), rates.empty() ? 0.0 : *std::min_element(rates.begin(), rates.end()));
  return stalls.load() + failed > 0;
}

// Peak resident memory while it runs, sampled every 2 ms.
class PeakRss {
 public:
  PeakRss() : peak_(rssBytes()), t_([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), rssBytes());
        std::this_thread::sleep_for(2ms);
      }
    }) {}
  ~PeakRss() { Stop(); }
  size_t Stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> peak_;
  std::thread t_;
};

// MB/s together of one echo of `bytes` on each stream, all at once.
double together(const std::vector<std::shared_ptr<ql::net::Socket>>& conns, size_t bytes, size_t& done) {
  std::vector<double> each(conns.size());
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (size_t i = 0; i < conns.size(); ++i)
    ts.emplace_back([&, i] {
      if (conns[i]) each[i] = echoThroughput(*conns[i], bytes);
    });
  for (auto& th : ts) th.join();
  const double wall = seconds(Clock::now() - start);
  done = 0;
  for (double e : each) done += e > 0;
  return double(bytes) * double(done) / 1e6 / wall;
}

std::string figures(const std::vector<double>& v, const char* format) {
  std::string s;
  for (double x : v) s += fmt::format(fmt::runtime(format), x) + " ";
  if (!s.empty()) s.pop_back();
  return s;
}

void printHandoffs(const char* path, const Handoffs& h, bool ours) {
  std::printf("    %-7s %7.1f context switches", path, h.switches);
  if (ours)
    std::printf(" | copier reads %.1f, stream Read wakes %.1f, Write wakes %.1f, outbound pump wakes %.1f, "
                "inbound pump reads %.1f, notifies sent %.1f",
                h.copier, h.reads, h.writes, h.outbound, h.inbound, h.notifies);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int soakRuns = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--soak")
      soakRuns = 50;
    else if (a.starts_with("--soak="))
      soakRuns = std::max(1, std::atoi(argv[i] + 7));
    else
      quick = true;
  }
  if (std::string why = ql_tunnel_test::CannotMakeTun(); !why.empty()) {
    std::printf("tunnel benchmark skipped: %s\n", why.c_str());
    return 0;
  }
  ql::log::structured::SetLevel(ql::log::Level::kWarn);
  const int rounds = quick ? 2 : 7;
  const size_t bulk = quick ? (size_t(1) << 20) : (size_t(16) << 20);  // per round
  const int trips = quick ? 100 : 1000;                                  // per round
  const int many = quick ? 4 : 32;
  const int manyRounds = quick ? 1 : 3;
  const size_t eachBulk = quick ? (size_t(256) << 10) : (size_t(4) << 20);
  const size_t routeBulk = quick ? (size_t(1) << 20) : (size_t(64) << 20);
  const int routeTrips = quick ? 200 : 5000;

  DeviceNamespace dev("b");
  if (std::string why = dev.Create({1, 2, 3}); !why.empty()) {
    std::printf("tunnel benchmark: device namespace: %s\n", why.c_str());
    return 1;
  }
  if (soakRuns > 0) return soak(dev, soakRuns);
  ios::DeviceEntry entry;
  const WakeProbe probeBefore = wakeProbe(quick ? 200 : 2000);

  // Ours: client -> proxy -> stack -> relay -> TUN -> kernel echo.
  TunRelay ours(dev, 1, kMtu, false);
  ours.Record(false);
  if (std::string why = ours.Create(); !why.empty()) return std::printf("%s\n", why.c_str()), 1;
  auto t = ios::tunnel::connectToUserspaceTunnelLockdown(ql::Background(), ours.Connect(), 0, entry);
  if (!t) return std::printf("tunnel: %s\n", t.error().Message().c_str()), 1;
  std::shared_ptr<ql::net::Socket> oursConn = proxyClient(*t, ours.DeviceAddress(), 7007);

  // The kernel's TCP over the same kind of TUN link and the same relay. A socket keeps the
  // namespace it was made in, so it is dialled there and used from here.
  DeviceNamespace host("h");
  if (std::string why = host.Create({1}); !why.empty()) return std::printf("host namespace: %s\n", why.c_str()), 1;
  TunRelay kernelRelay(dev, 2, kMtu, false);
  kernelRelay.Record(false);
  if (std::string why = kernelRelay.Create(); !why.empty()) return std::printf("%s\n", why.c_str()), 1;
  HostTun hostTun(host, kernelRelay);
  if (std::string why = hostTun.Create(kernelRelay.Connect()); !why.empty()) return std::printf("%s\n", why.c_str()), 1;
  auto dialKernel = [&] {
    std::shared_ptr<ql::net::Socket> c;
    inNamespace(host.Name(), [&] {
      for (int attempt = 0; attempt < 50 && !c; ++attempt) {  // the kernel's address needs a moment
        auto d = ql::net::Dial("tcp", fmt::format("[{}]:7007", kernelRelay.DeviceAddress()));
        if (d)
          c = std::move(*d);
        else
          std::this_thread::sleep_for(20ms);
      }
    });
    return c;
  };
  std::shared_ptr<ql::net::Socket> kernelConn = dialKernel();
  if (!oursConn || !kernelConn) return std::printf("tunnel benchmark: no connection through %s\n", oursConn ? "the kernel" : "ours"), 1;

  // Rounds, taking turns: throughput, then round trips.
  std::vector<double> oursMBs, kernelMBs, oursRtt, kernelRtt, tpRatio, rttRatio;
  Handoffs oursH, kernelH;
  double oursMB = 0, kernelMB = 0;
  for (int r = 0; r < rounds; ++r) {
    const bool oursFirst = r % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      const bool isOurs = (k == 0) == oursFirst;
      auto before = Handoffs::Now();
      double mbs = echoThroughput(isOurs ? *oursConn : *kernelConn, bulk);
      (isOurs ? oursH : kernelH).add(Handoffs::Now() - before);
      (isOurs ? oursMB : kernelMB) += double(bulk) / 1e6;
      (isOurs ? oursMBs : kernelMBs).push_back(mbs);
    }
    for (int k = 0; k < 2; ++k) {
      const bool isOurs = (k == 0) == oursFirst;
      (isOurs ? oursRtt : kernelRtt).push_back(roundTrip(isOurs ? *oursConn : *kernelConn, trips));
    }
    tpRatio.push_back(kernelMBs.back() > 0 ? oursMBs.back() / kernelMBs.back() : 0);
    rttRatio.push_back(oursRtt.back() > 0 ? kernelRtt.back() / oursRtt.back() : 0);
  }
  (void)oursConn->Close();
  (void)kernelConn->Close();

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
          quicMBs = echoThroughput(**c, routeBulk);
          quicRtt = roundTrip(**c, routeTrips);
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
      lockdownMBs = echoThroughput(**c, routeBulk);
      lockdownRtt = roundTrip(**c, routeTrips);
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
        while (sent < routeBulk) {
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
  const size_t beforeTunnels = rssBytes();
  size_t before = beforeTunnels;
  for (int i = 0; i < many; ++i) {
    auto r = std::make_unique<TunRelay>(dev, 10 + i, kMtu, false);
    r->Record(false);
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
  (void)t->Close();

  // Every tunnel at once, one transfer each, taking turns with as many kernel connections at once
  // over its one link; the peak memory of ours meanwhile, above the memory before the tunnels.
  std::vector<double> manyOurs, manyKernel;
  size_t manyDone = 0, kernelDone = 0, peak = 0;
  for (int r = 0; r < manyRounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == (r % 2 == 0)) {
        std::vector<std::shared_ptr<ql::net::Socket>> conns;
        for (size_t i = 0; i < tunnels.size(); ++i)
          conns.push_back(proxyClient(tunnels[i], relays[i]->DeviceAddress(), 7007));
        PeakRss rss;
        manyOurs.push_back(together(conns, eachBulk, manyDone));
        peak = std::max(peak, rss.Stop());
        for (auto& c : conns)
          if (c) (void)c->Close();
      } else {
        std::vector<std::shared_ptr<ql::net::Socket>> conns;
        for (size_t i = 0; i < tunnels.size(); ++i) conns.push_back(dialKernel());
        manyKernel.push_back(together(conns, eachBulk, kernelDone));
        for (auto& c : conns)
          if (c) (void)c->Close();
      }
    }
  }
  for (auto& tt : tunnels) (void)tt.Close();
  const WakeProbe probeAfter = wakeProbe(quick ? 200 : 2000);

  const double oursTp = median(oursMBs), kernelTp = median(kernelMBs);
  std::printf("tunnel benchmark (%s run, MTU %d, echo server in the device namespace; %d rounds taking turns, "
              "%.0f MiB and %d round trips each; figures are medians of the rounds)\n",
              quick ? "quick" : "full", kMtu, rounds, double(bulk) / 1048576, trips);
  std::printf("  wake-up probe (condition variable ping-pong)  median %.1f us   90th percentile %.1f us   "
              "(after the run: %.1f / %.1f us)\n",
              probeBefore.medianUs, probeBefore.p90Us, probeAfter.medianUs, probeAfter.p90Us);
  std::printf("  throughput  ours %.1f MB/s   kernel TCP over the same TUN link and relay %.1f MB/s   ratio %.2f"
              "   (rounds: %s)\n",
              oursTp, kernelTp, median(tpRatio), figures(tpRatio, "{:.2f}").c_str());
  std::printf("  round trip  ours %.1f us   kernel %.1f us   ratio (kernel/ours, higher is better) %.2f   (rounds: %s)\n",
              median(oursRtt), median(kernelRtt), median(rttRatio), figures(rttRatio, "{:.2f}").c_str());
  std::printf("  thread hand-offs per MB echoed (the process's voluntary context switches; ours also by place)\n");
  printHandoffs("ours", oursH.per(oursMB), true);
  printHandoffs("kernel", kernelH.per(kernelMB), false);
  std::printf("  QUIC route (MTU %d, kernel TCP over our QUIC datagrams, one pass)  %.1f MB/s   round trip %.1f us   "
              "throughput ratio to the kernel path %.2f\n",
              kQuicMtu, quicMBs, quicRtt, kernelTp > 0 ? quicMBs / kernelTp : 0.0);
  std::printf("  lockdown TUN route (one pass)  %.1f MB/s (ratio to kernel TCP %.2f)   round trip %.1f us (kernel/ours %.2f)\n",
              lockdownMBs, kernelTp > 0 ? lockdownMBs / kernelTp : 0.0, lockdownRtt,
              lockdownRtt > 0 ? median(kernelRtt) / lockdownRtt : 0.0);
  std::printf("  relay alone (ceiling, host to device) %.1f MB/s\n", relayMBs);
  std::printf("  stalled transfers (%llds without progress, cut and counted as 0 MB/s): %d\n",
              static_cast<long long>(kStall.count()), stalls.load());
  std::printf("  memory  %.1f KiB per idle tunnel (%zu tunnels)   %.1f KiB per idle proxied connection (%zu)\n",
              double(perTunnel) / 1024, tunnels.size(), double(perConn) / 1024, idle.size());
  std::printf("  %zu tunnels at once, one %.1f MB echo each: %zu completed, %.1f MB/s together   kernel, %zu "
              "connections at once over its one link: %zu completed, %.1f MB/s   (rounds: ours %s, kernel %s)\n",
              tunnels.size(), double(eachBulk) / 1e6, manyDone, median(manyOurs), tunnels.size(), kernelDone,
              median(manyKernel), figures(manyOurs, "{:.1f}").c_str(), figures(manyKernel, "{:.1f}").c_str());
  std::printf("  peak memory with %zu tunnels under load  %.1f MiB above the process before the tunnels "
              "(%.1f KiB per tunnel)\n",
              tunnels.size(), double(peak > beforeTunnels ? peak - beforeTunnels : 0) / 1048576,
              tunnels.empty() ? 0.0 : double(peak > beforeTunnels ? peak - beforeTunnels : 0) / 1024 / double(tunnels.size()));
  return 0;
}
