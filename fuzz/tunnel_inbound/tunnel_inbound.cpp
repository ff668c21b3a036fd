// Packets from the device through a running user-space tunnel: the device stream, the inbound
// filter and the stack's own IPv6 input, with the proxy listening as in the real tunnel. After
// each input an echo request must still be answered: the stack neither crashed nor stalled.
//
// Input: records of a flags byte, a 2-byte big-endian size and up to that many bytes (at most
// 1500), which become one packet: its first 40 bytes the IPv6 header, the rest the payload. The
// version is always 6 and the payload length always true, so the stream stays framed. Flags:
// 1 the tunnel's address as destination, 2 the device's as source, 4 a correct TCP or ICMPv6
// checksum.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "fuzz/support/tunnel_device.h"
#include "ios/tunnel/userspace_tunnel.h"
#include "platform/base/bytes.h"
#include "platform/base/log.h"
#include "platform/net/net.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kEchoId = 0x5154;
constexpr size_t kMtu = 1500;
constexpr const char* kDevice = "fd00:f::1";
constexpr const char* kHost = "fd00:f::2";

struct Harness {
  std::shared_ptr<ql::net::Socket> device;
  ios::tunnel::Tunnel tunnel;
  std::array<uint8_t, 16> host{}, dev{};
  std::mutex mu;
  std::condition_variable cv;
  uint16_t answered = 0;
  uint16_t seq = 0;

  Harness() {
    ql::log::SetLevel(ql::log::Level::kError);
    auto started = ql_fuzz::StartSocketPairTunnel(kDevice, kHost);
    device = std::move(started.device);
    tunnel = std::move(started.tunnel);
    host = *ql::net::ParseIP(kHost);
    dev = *ql::net::ParseIP(kDevice);
    std::thread([this] { drain(); }).detach();
  }

  // The stack's packets to the device: only the echo replies matter.
  void drain() {
    ios::tunnel::PacketReader r(*device, kMtu);
    for (;;) {
      auto p = r.Next();
      if (!p) return;
      if (p->size() >= 48 && (*p)[6] == 58 && (*p)[40] == 129 && ql::io::GetBE16(p->data() + 44) == kEchoId) {
        std::lock_guard lock(mu);
        answered = ql::io::GetBE16(p->data() + 46);
        cv.notify_all();
      }
    }
  }

  Bytes echoRequest(uint16_t s) {
    Bytes p(48, 0);
    p[0] = 0x60;
    ql::io::PutBE16(&p[4], 8);
    p[6] = 58;
    p[7] = 64;
    std::copy(dev.begin(), dev.end(), p.begin() + 8);
    std::copy(host.begin(), host.end(), p.begin() + 24);
    p[40] = 128;
    ql::io::PutBE16(&p[44], kEchoId);
    ql::io::PutBE16(&p[46], s);
    ql_fuzz::FixChecksum(p);
    return p;
  }

  void run(const uint8_t* data, size_t size) {
    Bytes out;
    size_t at = 0;
    for (int n = 0; n < 64 && at + 3 <= size; ++n) {
      const uint8_t flags = data[at];
      const size_t want = ql::io::GetBE16(data + at + 1) % (kMtu + 1);
      at += 3;
      const size_t take = std::min(want, size - at);
      Bytes p(std::max<size_t>(take, 40), 0);
      std::copy_n(data + at, take, p.begin());
      at += take;
      p[0] = uint8_t(0x60 | (p[0] & 0x0f));
      ql::io::PutBE16(&p[4], uint16_t(p.size() - 40));
      if (flags & 1) std::copy(host.begin(), host.end(), p.begin() + 24);
      if (flags & 2) std::copy(dev.begin(), dev.end(), p.begin() + 8);
      if (flags & 4) ql_fuzz::FixChecksum(p);
      // What the filter lets through always holds the header the stack reads next, a TCP
      // segment's options inside it, and leaves nothing for a second pass to change.
      if (!ios::tunnel::inboundPacketRefusal(p, host)) {
        const size_t payload = p.size() - 40;
        if (!((p[6] == 6 && payload >= 20) || (p[6] == 58 && payload >= 8))) std::abort();
        if (p[6] == 6 && ((p[52] >> 4) < 5 || size_t(p[52] >> 4) * 4 > payload)) std::abort();
        Bytes again = p;
        if (ios::tunnel::inboundPacketRefusal(again, host) || again != p) std::abort();
      }
      out.insert(out.end(), p.begin(), p.end());
    }
    const uint16_t s = ++seq;
    Bytes echo = echoRequest(s);
    out.insert(out.end(), echo.begin(), echo.end());
    if (!device->WriteAll(out)) {
      std::fprintf(stderr, "the tunnel stopped reading its device stream\n");
      std::abort();
    }
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return answered == s; }) || tunnel.Ended()) {
      std::fprintf(stderr, "the tunnel stopped answering\n");
      std::abort();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness();
  h->run(data, size);
  return 0;
}
