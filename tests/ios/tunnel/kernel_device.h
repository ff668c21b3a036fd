// The device end of a user-space tunnel played by the Linux kernel: a network namespace (named
// with the pid, removed on destruction) with services on every address, and per tunnel a TUN
// device in it holding the device address, joined by a relay to the stream the tunnel reads.
// The relay answers the parameter exchange, then copies packets both ways, merging and splitting
// them at random on their way to the host, and records every packet the host sent.
#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/base/bytes.h"
#include "platform/base/io.h"
#include "platform/net/net.h"
#include "tests/support/peer/peer.h"

namespace ql_tunnel_test {

inline int RunIp(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/sbin/ip");
  auto p = ql::testpeer::PeerProcess::Start(std::move(args));
  if (!p) return -1;
  return p->Wait();
}

// Why this machine cannot make the kernel device, or empty when it can.
inline std::string CannotMakeTun() {
  if (::geteuid() != 0) return "needs root for network namespaces and TUN devices";
  if (!std::filesystem::exists("/usr/sbin/ip")) return "needs iproute2 (/usr/sbin/ip)";
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "cannot open /dev/net/tun";
  ::close(fd);
  return "";
}

// One HTTP/1.0 GET over an open connection to the namespace's HTTP server, read to its end: ""
// with the body, or what went wrong.
inline std::string HttpGet(ql::net::Stream& conn, std::string_view path, std::vector<uint8_t>& body) {
  if (!conn.WriteAll(std::string_view(fmt::format("GET {} HTTP/1.0\r\n\r\n", path)))) return "request";
  std::vector<uint8_t> all, buf(65536);
  for (;;) {
    auto n = conn.Read(buf);
    if (!n) break;
    all.insert(all.end(), buf.begin(), buf.begin() + long(*n));
  }
  std::string text(all.begin(), all.end());
  size_t at = text.find("\r\n\r\n");
  if (at == std::string::npos) return "no HTTP reply: " + text.substr(0, 200);
  body.assign(all.begin() + long(at) + 4, all.end());
  return "";
}

// The namespace with an HTTP server (port 8080, serving dir) and an echo server (port 7007) on
// every address.
class DeviceNamespace {
 public:
  explicit DeviceNamespace(std::string tag) : name_(fmt::format("qlut{}{}", ::getpid(), tag)) {}
  ~DeviceNamespace() {
    // The servers do not read their standard input: end them at once.
    for (auto* p : {&http_, &echo_})
      if (*p) {
        ::kill((*p)->Pid(), SIGTERM);
        (*p)->Wait(2000);
      }
    http_.reset();
    echo_.reset();
    if (created_) RunIp({"netns", "del", name_});
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  DeviceNamespace(const DeviceNamespace&) = delete;

  // Empty on success, else what failed.
  std::string Create(const std::vector<uint8_t>& file) {
    RunIp({"netns", "del", name_});
    if (RunIp({"netns", "add", name_}) != 0) return "ip netns add failed";
    created_ = true;
    if (RunIp({"-n", name_, "link", "set", "lo", "up"}) != 0) return "lo up failed";
    dir_ = std::filesystem::temp_directory_path() / name_;
    std::filesystem::create_directories(dir_);
    {
      FILE* f = std::fopen((dir_ / "file").c_str(), "wb");
      if (!f) return "cannot write the served file";
      std::fwrite(file.data(), 1, file.size(), f);
      std::fclose(f);
    }
    auto http = ql::testpeer::PeerProcess::Start({"/usr/sbin/ip", "netns", "exec", name_, "/usr/bin/python3", "-u",
                                                  "-m", "http.server", "--bind", "::", "--directory", dir_.string(),
                                                  "8080"});
    if (!http) return http.error().Message();
    http_.emplace(std::move(*http));
    if (auto line = http_->ReadLine(20000); !line) return "http.server: " + line.error().Message();
    static const char* kEcho =
        "import socket,threading\n"
        "s=socket.socket(socket.AF_INET6);s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.bind(('::',7007));s.listen(64);print('ready',flush=True)\n"
        "def serve(c):\n"
        "  while True:\n"
        "    d=c.recv(65536)\n"
        "    if not d: break\n"
        "    c.sendall(d)\n"
        "  c.close()\n"
        "while True:\n"
        "  c,_=s.accept();threading.Thread(target=serve,args=(c,),daemon=True).start()\n";
    auto echo = ql::testpeer::PeerProcess::Start(
        {"/usr/sbin/ip", "netns", "exec", name_, "/usr/bin/python3", "-u", "-c", kEcho});
    if (!echo) return echo.error().Message();
    echo_.emplace(std::move(*echo));
    if (auto line = echo_->ReadLine(20000); !line || *line != "ready") return "echo server did not start";
    return "";
  }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  bool created_ = false;
  std::filesystem::path dir_;
  std::optional<ql::testpeer::PeerProcess> http_, echo_;
};

struct RecordedPacket {
  std::array<uint8_t, 16> src{}, dst{};
  uint8_t nextHeader = 0;
  uint8_t version = 0;
  size_t length = 0;
};

// One TUN device in the namespace (removed when its descriptor closes) and the relay.
class TunRelay {
 public:
  // Device address fd00:<index>::1, host address fd00:<index>::2.
  TunRelay(const DeviceNamespace& ns, int index, int mtu, bool chop = true)
      : ns_(ns), index_(index), mtu_(mtu), chop_(chop), rng_(uint32_t(index * 7919 + ::getpid())) {}
  ~TunRelay() {
    Stop();
    if (tun_ >= 0) ::close(tun_);
  }
  TunRelay(const TunRelay&) = delete;

  std::string DeviceAddress() const { return fmt::format("fd00:{}::1", index_); }
  std::string HostAddress() const { return fmt::format("fd00:{}::2", index_); }

  std::string Create() {
    name_ = fmt::format("qlt{}x{}", ::getpid() % 1000000, index_);
    tun_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun_ < 0) return "open /dev/net/tun failed";
    struct ifreq ifr {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name_.c_str());
    if (::ioctl(tun_, TUNSETIFF, &ifr) != 0) return "TUNSETIFF failed";
    const std::string& n = ns_.Name();
    if (RunIp({"link", "set", name_, "netns", n}) != 0) return "moving the TUN device failed";
    if (RunIp({"-n", n, "link", "set", name_, "mtu", std::to_string(mtu_), "up"}) != 0) return "TUN up failed";
    if (RunIp({"-n", n, "addr", "add", DeviceAddress() + "/64", "dev", name_, "nodad"}) != 0) return "address failed";
    return "";
  }

  // A new device stream (the host end is returned); the relay serves the exchange with `reply`
  // (a JSON body), then relays.
  std::shared_ptr<ql::net::Socket> Connect(std::string reply = "") {
    Stop();
    if (reply.empty())
      reply = fmt::format(R"({{"serverAddress":"{}","serverRSDPort":58783,"clientParameters":)"
                          R"({{"address":"{}","netmask":"ffff:ffff:ffff:ffff::","mtu":{}}}}})",
                          DeviceAddress(), HostAddress(), mtu_);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    dev_ = fds[1];
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    exchanged_ = false;
    // The exchange first (nothing reaches the host before its reply), then both pumps.
    toDevice_ = std::thread([this, reply] {
      uint8_t req[54];
      bool ok = readAll(req, sizeof req);
      if (ok) {
        request_.assign(req, req + sizeof req);
        std::vector<uint8_t> frame = {'C', 'D', 'T', 'u', 'n', 'n', 'e', 'l', 0, uint8_t(reply.size())};
        frame.insert(frame.end(), reply.begin(), reply.end());
        ok = writeAll(frame.data(), frame.size());
      }
      {
        std::lock_guard lock(exMu_);
        exchanged_ = true;
      }
      exCv_.notify_all();
      if (ok) pumpToDevice();
    });
    toHost_ = std::thread([this] {
      {
        std::unique_lock lock(exMu_);
        exCv_.wait(lock, [&] { return exchanged_; });
      }
      pumpToHost();
    });
    return std::make_shared<ql::net::Socket>(fds[0]);
  }

  // Cuts the device stream (as an unplugged cable does).
  void Cut() {
    if (dev_ >= 0) ::shutdown(dev_, SHUT_RDWR);
  }

  // Writes a raw packet to the host, as if the device had sent it.
  bool Inject(const std::vector<uint8_t>& packet) {
    std::lock_guard lock(writeMu_);
    return writeAll(packet.data(), packet.size());
  }

  void Stop() {
    if (dev_ < 0) return;
    ::shutdown(dev_, SHUT_RDWR);
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    if (toHost_.joinable()) toHost_.join();
    if (toDevice_.joinable()) toDevice_.join();
    ::close(dev_);
    ::close(stop_);
    dev_ = stop_ = -1;
  }

  // The exchange request the host sent.
  std::vector<uint8_t> Request() const { return request_; }

  // Whether packets from the host are recorded (a long benchmark turns it off, so the list does
  // not grow into its memory figures).
  void Record(bool on) { record_ = on; }

  std::vector<RecordedPacket> FromHost() const {
    std::lock_guard lock(recMu_);
    return recorded_;
  }

 private:
  bool readAll(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(dev_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  bool writeAll(const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::send(dev_, p, n, MSG_NOSIGNAL);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }

  // Kernel to host: packets merged (whatever is queued, up to a random count) and written in
  // random pieces.
  void pumpToHost() {
    std::vector<uint8_t> pkt(65536), out;
    for (;;) {
      struct pollfd p[2] = {{tun_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return;
      out.clear();
      int merge = chop_ ? int(rng_() % 4) : 0;
      for (int i = 0; i <= merge; ++i) {
        if (i > 0) {
          struct pollfd q = {tun_, POLLIN, 0};
          if (::poll(&q, 1, 0) <= 0) break;
        }
        ssize_t n = ::read(tun_, pkt.data(), pkt.size());
        if (n <= 0) break;
        out.insert(out.end(), pkt.begin(), pkt.begin() + n);
      }
      size_t at = 0;
      std::lock_guard lock(writeMu_);
      while (at < out.size()) {
        size_t piece = chop_ ? 1 + rng_() % (out.size() - at) : out.size() - at;
        if (chop_ && rng_() % 3 == 0) piece = std::min<size_t>(piece, 1 + rng_() % 41);
        if (!writeAll(out.data() + at, piece)) return;
        at += piece;
      }
    }
  }

  // Host to kernel: framed by the IPv6 header, one write per packet, each recorded.
  void pumpToDevice() {
    std::vector<uint8_t> buf;
    std::vector<uint8_t> in(65536);
    for (;;) {
      ssize_t n = ::read(dev_, in.data(), in.size());
      if (n <= 0) return;
      buf.insert(buf.end(), in.begin(), in.begin() + n);
      size_t at = 0;
      while (buf.size() - at >= 40) {
        size_t len = 40 + ql::io::GetBE16(&buf[at + 4]);
        if (buf.size() - at < len) break;
        RecordedPacket r;
        r.version = buf[at] >> 4;
        r.nextHeader = buf[at + 6];
        std::copy_n(&buf[at + 8], 16, r.src.begin());
        std::copy_n(&buf[at + 24], 16, r.dst.begin());
        r.length = len;
        if (record_) {
          std::lock_guard lock(recMu_);
          recorded_.push_back(r);
        }
        (void)!::write(tun_, &buf[at], len);
        at += len;
      }
      buf.erase(buf.begin(), buf.begin() + long(at));
    }
  }

  const DeviceNamespace& ns_;
  int index_, mtu_;
  bool chop_;
  std::minstd_rand rng_;
  std::string name_;
  int tun_ = -1, dev_ = -1, stop_ = -1;
  std::mutex exMu_;
  std::condition_variable exCv_;
  bool exchanged_ = false;
  std::vector<uint8_t> request_;
  std::thread toHost_, toDevice_;
  std::mutex writeMu_;
  mutable std::mutex recMu_;
  std::vector<RecordedPacket> recorded_;
  std::atomic<bool> record_{true};
};

}  // namespace ql_tunnel_test
