// Segments from the device on an open proxied connection through a running user-space tunnel.
// Each input opens a fresh connection: a client of the local proxy sends its preamble, the harness
// plays the device, answers the stack's SYN and then sends the input's segments, with sequence and
// acknowledgement numbers taken relative to what the stack has sent, while the client keeps
// writing. After each input the stack must answer an echo request, and the connection must still
// carry data or have ended (reset or closed); a stack that stalls is reported by abort().
//
// Input: a handshake part, then records, each one segment.
//   handshake: device ISS (4, BE), SYN-ACK window (2, BE), option length (1, at most 40), options.
//     Missing or short: ISS 0x01000000, window 65535, MSS 1460. A SYN-ACK the stack does not
//     take (the filter refuses its options) is followed by one with the MSS option only.
//   record: flags (1, the TCP flags), control (1), sequence offset (2, signed BE) from the
//     stack's last acknowledgement, acknowledgement offset (2, signed BE) from the end of what
//     the stack sent (control bit 0: from the device's last acknowledgement), window (2, BE),
//     option length (1, at most 40), options, payload length (2, BE, cut to what fits the MTU).
//     Control bits 2-4: then wait up to that many milliseconds for a segment from the stack
//     (at most 3 ms in all, so that waits cannot make an input slow).
// Options are padded with end-of-option bytes to a multiple of 4.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <thread>

#include "fuzz/support/tunnel_device.h"
#include "ios/tunnel/userspace_tunnel.h"
#include "platform/base/bytes.h"
#include "platform/base/log.h"
#include "platform/net/net.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kEchoId = 0x5143;
constexpr size_t kMtu = 1500;
constexpr const char* kDevice = "fd00:f::1";
constexpr const char* kHost = "fd00:f::2";
constexpr uint16_t kDevicePort = 49152;
constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kPSH = 0x08, kACK = 0x10;
constexpr size_t kMaxRecords = 64;
constexpr auto kRecordWaitStep = 1ms;
constexpr auto kRecordWaitBudget = 3ms;  // per input
constexpr size_t kClientChunk = 4096;
constexpr size_t kClientStart = 32 * 1024;
// Far beyond anything a working stack needs on a loopback socket pair: only a stall takes this long.
constexpr auto kStall = 5s;
constexpr auto kEchoRetry = 100ms;

[[noreturn]] void stuck(const char* what) {
  std::fprintf(stderr, "tunnel_connection: %s\n", what);
  std::abort();
}

bool seqAfter(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }

// Input bytes read front to back; past the end every read is zero.
struct Cursor {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t u8() { return at < size ? data[at++] : 0; }
  uint16_t u16() { return uint16_t((u8() << 8) | u8()); }
  uint32_t u32() { return (uint32_t(u16()) << 16) | u16(); }
  Bytes options() {
    const size_t n = std::min<size_t>(u8() % 41, size - std::min(at, size));
    Bytes o(data + at, data + at + n);
    at += n;
    o.resize((o.size() + 3) / 4 * 4, 0);
    return o;
  }
};

// What the stack has sent on the current connection, as the device sees it.
struct Conn {
  uint16_t port = 0;  // the stack's local port, once its SYN came
  uint32_t iss = 0;
  uint32_t sndMax = 0;   // end of the highest sequence the stack sent
  uint32_t lastAck = 0;  // the stack's latest acknowledgement: what it expects next
  bool acked = false;    // the stack has acknowledged our SYN
  bool rst = false;
  uint64_t segments = 0;
};

struct Harness {
  std::shared_ptr<ql::net::Socket> device;
  ios::tunnel::Tunnel tunnel;
  uint16_t proxyPort = 0;
  std::array<uint8_t, 16> host{}, dev{};

  std::mutex mu;
  std::condition_variable cv;
  uint16_t answered = 0;
  Conn conn;  // under mu
  bool looking = false;
  size_t tasksStarted = 0, tasksEnded = 0;  // the proxy's, under mu

  uint16_t echoSeq = 0;
  uint32_t deviceAck = 0;  // the device's last acknowledgement
  int client = -1;
  bool clientEnded = false;
  uint64_t clientReceived = 0;
  Bytes pattern;

  Harness() {
    ql::log::SetLevel(ql::log::Level::kError);
    ql::log::structured::SetLevel(ql::log::Level::kError);  // no lines per proxied connection
    // The proxy's tasks are counted, so that an input ends only once its connection's task has:
    // none is left running (or holding memory) into the next input or the exit.
    ios::tunnel::proxyOptions options;
    options.startTask = [this](std::function<void()> fn) {
      {
        std::lock_guard lock(mu);
        ++tasksStarted;
      }
      return std::thread([this, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;
        std::lock_guard lock(mu);
        ++tasksEnded;
        cv.notify_all();
      });
    };
    auto started = ql_fuzz::StartSocketPairTunnel(kDevice, kHost, options);
    device = std::move(started.device);
    tunnel = std::move(started.tunnel);
    proxyPort = uint16_t(tunnel.UserspaceTUNPort);
    host = *ql::net::ParseIP(kHost);
    dev = *ql::net::ParseIP(kDevice);
    pattern.resize(kClientChunk);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 7 + 1);
    std::thread([this] { drain(); }).detach();
  }

  // The stack's packets to the device: echo replies and the current connection's segments.
  void drain() {
    ios::tunnel::PacketReader r(*device, kMtu);
    for (;;) {
      auto got = r.Next();
      if (!got) return;
      std::span<const uint8_t> p = *got;
      if (p.size() >= 48 && p[6] == 58 && p[40] == 129 && ql::io::GetBE16(&p[44]) == kEchoId) {
        std::lock_guard lock(mu);
        answered = ql::io::GetBE16(&p[46]);
        cv.notify_all();
        continue;
      }
      if (p.size() < 60 || p[6] != 6) continue;
      const uint8_t* t = &p[40];
      const size_t offset = size_t(t[12] >> 4) * 4;
      if (offset < 20 || 40 + offset > p.size()) continue;
      const uint16_t sport = ql::io::GetBE16(t), dport = ql::io::GetBE16(t + 2);
      const uint32_t seq = ql::io::GetBE32(t + 4), ack = ql::io::GetBE32(t + 8);
      const uint8_t flags = t[13];
      const uint32_t end = seq + uint32_t(p.size() - 40 - offset) + ((flags & kSYN) ? 1 : 0) + ((flags & kFIN) ? 1 : 0);
      std::lock_guard lock(mu);
      if (looking && dport == kDevicePort && (flags & (kSYN | kACK)) == kSYN) {
        looking = false;
        conn = Conn{};
        conn.port = sport;
        conn.iss = seq;
        conn.sndMax = end;
      } else if (conn.port == 0 || sport != conn.port || dport != kDevicePort) {
        continue;
      }
      ++conn.segments;
      if (seqAfter(end, conn.sndMax)) conn.sndMax = end;
      if (flags & kRST) conn.rst = true;
      if (flags & kACK) {
        conn.lastAck = ack;
        conn.acked = true;
      }
      cv.notify_all();
    }
  }

  Conn state() {
    std::lock_guard lock(mu);
    return conn;
  }

  template <class Pred>
  bool waitFor(Clock::duration d, Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, pred);
  }

  Bytes ipv6(uint8_t next, size_t payload) {
    Bytes p(40 + payload, 0);
    p[0] = 0x60;
    ql::io::PutBE16(&p[4], uint16_t(payload));
    p[6] = next;
    p[7] = 64;
    std::copy(dev.begin(), dev.end(), p.begin() + 8);
    std::copy(host.begin(), host.end(), p.begin() + 24);
    return p;
  }

  Bytes segment(uint8_t flags, uint32_t seq, uint32_t ack, uint16_t window, std::span<const uint8_t> options,
                size_t payload, uint16_t port) {
    const size_t header = 20 + options.size();
    payload = std::min(payload, kMtu - 40 - header);
    Bytes p = ipv6(6, header + payload);
    uint8_t* t = &p[40];
    ql::io::PutBE16(t, kDevicePort);
    ql::io::PutBE16(t + 2, port);
    ql::io::PutBE32(t + 4, seq);
    ql::io::PutBE32(t + 8, ack);
    t[12] = uint8_t((header / 4) << 4);
    t[13] = flags;
    ql::io::PutBE16(t + 14, window);
    std::copy(options.begin(), options.end(), t + 20);
    for (size_t i = 0; i < payload; ++i) t[header + i] = uint8_t('a' + i % 26);
    ql_fuzz::FixChecksum(p);
    return p;
  }

  // Sends packets followed by an echo request and waits for its reply: the stack has then taken
  // in everything sent before it, and the segments it answered with have been seen. A reply
  // may be dropped when the stack's packets fill the outbound queue, so the request is sent
  // again while none came; one that never comes means a stalled stack.
  void sendAndSync(Bytes out) {
    const uint16_t s = ++echoSeq;
    Bytes echo = ipv6(58, 8);
    echo[40] = 128;
    ql::io::PutBE16(&echo[44], kEchoId);
    ql::io::PutBE16(&echo[46], s);
    ql_fuzz::FixChecksum(echo);
    out.insert(out.end(), echo.begin(), echo.end());
    const auto deadline = Clock::now() + kStall;
    for (;;) {
      if (!device->WriteAll(out)) stuck("the tunnel stopped reading its device stream");
      if (waitFor(kEchoRetry, [&] { return answered == s; })) break;
      if (tunnel.Ended()) stuck("the tunnel ended");
      if (Clock::now() > deadline) stuck("the stack stopped answering echo requests");
      out = echo;
    }
  }

  // ---- the proxy's client ----

  void openClient() {
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) std::abort();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(proxyPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) stuck("the proxy refused its client");
    uint8_t preamble[20];
    std::copy(dev.begin(), dev.end(), preamble);
    ql::io::PutLE32(preamble + 16, kDevicePort);
    if (::send(client, preamble, sizeof preamble, MSG_NOSIGNAL) != ssize_t(sizeof preamble)) stuck("preamble not sent");
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
    clientEnded = false;
    clientReceived = 0;
  }

  // Writes what the socket takes now, up to n bytes.
  void clientWrite(size_t n) {
    while (n > 0 && !clientEnded) {
      const ssize_t w = ::send(client, pattern.data(), std::min(n, pattern.size()), MSG_NOSIGNAL);
      if (w <= 0) return;
      n -= size_t(w);
    }
  }

  // Reads what has arrived; end of stream or a reset ends the client.
  void clientRead() {
    uint8_t buf[16384];
    while (!clientEnded) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n > 0) {
        clientReceived += size_t(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      clientEnded = true;
    }
  }

  void clientWait(std::chrono::milliseconds d) {
    pollfd p{client, POLLIN, 0};
    (void)::poll(&p, 1, int(d.count()));
    clientRead();
  }

  // ---- one input ----

  void run(const uint8_t* data, size_t size) {
    Cursor in{data, size};
    {
      std::lock_guard lock(mu);
      conn = Conn{};
      looking = true;
    }
    openClient();
    if (!waitFor(kStall, [&] { return conn.port != 0; })) stuck("no SYN for the proxied connection");
    handshake(in);
    clientWrite(kClientStart);

    auto budget = kRecordWaitBudget;
    for (size_t n = 0; n < kMaxRecords && in.more(); ++n) {
      const uint8_t flags = in.u8(), control = in.u8();
      const int16_t seqOffset = int16_t(in.u16()), ackOffset = int16_t(in.u16());
      const uint16_t window = in.u16();
      const Bytes options = in.options();
      const size_t payload = in.u16();
      clientRead();
      clientWrite(kClientChunk);
      const Conn c = state();
      const uint32_t ack = ((control & 1) ? deviceAck : c.sndMax) + uint32_t(int32_t(ackOffset));
      if (flags & kACK) deviceAck = ack;
      sendAndSync(segment(flags, c.lastAck + uint32_t(int32_t(seqOffset)), ack, window, options, payload, c.port));
      const uint64_t before = state().segments;
      if (const auto wait = kRecordWaitStep * ((control >> 2) & 7); wait.count() > 0 && budget.count() > 0) {
        const auto d = std::min<Clock::duration>(wait, budget);
        const auto start = Clock::now();
        waitFor(d, [&] { return conn.segments != before; });
        budget -= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      }
    }
    checkAlive();
    teardown();
  }

  void handshake(Cursor& in) {
    uint32_t iss = 0x01000000;
    uint16_t window = 0xffff;
    Bytes options = {2, 4, 0x05, 0xb4};
    if (in.size >= 7) {
      iss = in.u32();
      window = in.u16();
      options = in.options();
    } else {
      in.at = in.size;
    }
    const Conn c = state();
    sendAndSync(segment(kSYN | kACK, iss, c.iss + 1, window, options, 0, c.port));
    if (!state().acked) {
      // Refused on the way in (its options), or ignored: a plain one opens the connection.
      const Bytes mss = {2, 4, 0x05, 0xb4};
      sendAndSync(segment(kSYN | kACK, iss, c.iss + 1, window, mss, 0, c.port));
    }
    if (!waitFor(kStall, [&] { return conn.acked || conn.rst; })) stuck("the stack did not answer the SYN-ACK");
    deviceAck = c.iss + 1;
  }

  // The connection must still move data, or have ended: a well-behaved device acknowledges all
  // the stack sent, opens its window and sends a byte where the stack expects it. Any of the
  // client receiving it, the stack sending more, or the end of the connection will do.
  void checkAlive() {
    const uint64_t received = clientReceived;
    const uint32_t sent = state().sndMax;
    auto moved = [&] {
      clientRead();
      const Conn c = state();
      return clientEnded || c.rst || clientReceived != received || seqAfter(c.sndMax, sent);
    };
    const auto deadline = Clock::now() + kStall;
    const Bytes none;
    while (!moved()) {
      if (Clock::now() > deadline) stuck("the connection neither moves data nor ends");
      const Conn c = state();
      sendAndSync(segment(kACK | kPSH, c.lastAck, c.sndMax, 0xffff, none, 1, c.port));
      if (!moved()) clientWait(1ms);
    }
  }

  // Ends the connection with a reset the stack accepts, so no state is left for the next input.
  // An old sequence number first makes the stack acknowledge at once what it expects next (a
  // delayed acknowledgement may still be pending); a challenge acknowledgement says the same.
  void teardown() {
    const Bytes none;
    for (int tries = 0; tries < 4; ++tries) {
      Conn c = state();
      if (c.rst) break;
      sendAndSync(segment(kACK, c.lastAck - 1, c.sndMax, 0xffff, none, 0, c.port));
      c = state();
      sendAndSync(segment(kRST, c.lastAck, 0, 0, none, 0, c.port));
      if (state().segments == c.segments) break;  // no challenge: taken, or nothing left to end
    }
    // Whatever ended the connection, the proxy must close its client.
    const auto deadline = Clock::now() + kStall;
    while (!clientEnded && Clock::now() < deadline) clientWait(5ms);
    if (!clientEnded) stuck("the proxy kept its client after the connection ended");
    ::close(client);
    client = -1;
    // Every task but the accept loop.
    if (!waitFor(kStall, [&] { return tasksEnded + 1 == tasksStarted; }))
      stuck("the proxy's task for the connection did not end");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness();
  h->run(data, size);
  return 0;
}
