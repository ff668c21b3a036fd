// The user-space IPv6/TCP stack (the project's lwIP build, options and port in lwip/) behind
// UserSpaceTUNInterface. lwIP's headers stay in this file. One stack per process, started on
// first use; every call into it holds its core lock. The inbound pump hands the stack only what
// the inbound filter lets through (inbound.h), and addresses are set preferred at once, so the
// stack sends the device nothing but proxied traffic and echo replies.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "ios/error_text.h"
#include "ios/tunnel/lwip/port.h"
#include "ios/tunnel/userspace_tunnel.h"
#include "platform/base/log.h"

extern "C" {
#include "lwip/ip6.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
}

namespace ios::tunnel {

namespace {

constexpr size_t kOutboundQueue = 1024;  // packets
// Outbound packets are queued back to back in blocks of this size, each written at once: a burst
// costs a write per block, and no buffer grows by copying.
constexpr size_t kOutboundBlock = 64 * 1024;
// Received bytes are kept in chunks of this size, so a run of small segments costs one allocation.
constexpr size_t kReceiveChunk = 64 * 1024;
// Bytes read from a connection are acknowledged to the stack (reopening the window) in steps of
// at least this much, or before the reader waits.
constexpr size_t kAckStep = TCP_WND / 4;
// A writer waiting for room in the send buffer is woken once this much is free (or its whole write).
constexpr size_t kWriteRoom = TCP_SND_BUF / 4;
constexpr std::chrono::milliseconds kNoMemoryRetry{5};
constexpr uint32_t kKeepIdleMs = 30000;
constexpr uint32_t kKeepIntervalMs = 1000;

constexpr auto kRelaxed = std::memory_order_relaxed;

// cv.wait(lock, pred), counting each time the thread slept and was woken.
template <typename Pred>
void waitCounted(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::atomic<uint64_t>& wakes,
                 Pred pred) {
  while (!pred()) {
    cv.wait(lock);
    wakes.fetch_add(1, kRelaxed);
  }
}

void ensureStack() { lwip::Start(); }

using coreLock = lwip::CoreLock;

std::string stackError(err_t err) {
  switch (err) {
    case ERR_MEM: return "out of memory";
    case ERR_BUF: return "buffer error";
    case ERR_TIMEOUT: return "timed out";
    case ERR_RTE: return "no route to host";
    case ERR_INPROGRESS: return "operation in progress";
    case ERR_VAL: return "invalid value";
    case ERR_WOULDBLOCK: return "operation would block";
    case ERR_USE: return "address in use";
    case ERR_ALREADY: return "already connecting";
    case ERR_ISCONN: return "already connected";
    case ERR_CONN: return "not connected";
    case ERR_IF: return "interface error";
    case ERR_ABRT: return "connection aborted";
    case ERR_RST: return "connection reset by peer";
    case ERR_CLSD: return "connection closed";
    case ERR_ARG: return "invalid argument";
    default: return fmt::format("stack error {}", int(err));
  }
}

ip6_addr_t toIp6(const std::array<uint8_t, 16>& a) {
  ip6_addr_t out;
  std::memcpy(out.addr, a.data(), 16);
  ip6_addr_clear_zone(&out);
  return out;
}

// Who of a connection's two sleepers a change concerns.
enum wakeWhom : int { kReader = 1, kWriter = 2 };

// One TCP connection through the stack. pcb is touched only under the core lock; the rest under mu.
struct connState : std::enable_shared_from_this<connState> {
  struct tcp_pcb* pcb = nullptr;
  std::mutex mu;
  std::condition_variable cv;      // the reader (and the connect)
  std::condition_variable roomCv;  // the writer
  std::deque<std::vector<uint8_t>> chunks;  // each holds up to kReceiveChunk, filled in turn
  size_t offset = 0;    // into chunks.front()
  size_t buffered = 0;  // bytes in chunks not yet read
  bool connected = false;
  bool fin = false;
  bool closed = false;      // our side closed the stream
  bool readShut = false;
  std::optional<ql::Error> err;  // the stack ended the connection
  uint64_t roomGen = 0;   // counts the times room opened for a waiting writer
  size_t wantRoom = 0;    // free send buffer a waiting writer needs (0: none waits); set under the core lock too
  int readers = 0;        // threads asleep on cv
  int writers = 0;        // threads asleep on roomCv

  // Under mu: appends the segment's bytes to the last chunk while it has room.
  void append(const struct pbuf* p) {
    for (const struct pbuf* q = p; q != nullptr; q = q->next) {
      auto* data = static_cast<const uint8_t*>(q->payload);
      size_t len = q->len;
      while (len > 0) {
        if (chunks.empty() || chunks.back().size() == chunks.back().capacity()) {
          chunks.emplace_back();
          chunks.back().reserve(kReceiveChunk);
        }
        auto& last = chunks.back();
        size_t take = std::min(len, last.capacity() - last.size());
        last.insert(last.end(), data, data + take);
        data += take;
        len -= take;
        buffered += take;
      }
    }
  }

  // Under mu: those of `whom` asleep now.
  int sleeping(int whom) const {
    return ((whom & kReader) && readers > 0 ? kReader : 0) | ((whom & kWriter) && writers > 0 ? kWriter : 0);
  }

  // After the change, outside mu: `whom` as sleeping() said under mu, so no sleeper misses it.
  void wake(int whom) {
    if (whom & kReader) {
      tunnelHandoffs().notifies.fetch_add(1, kRelaxed);
      cv.notify_all();
    }
    if (whom & kWriter) {
      tunnelHandoffs().notifies.fetch_add(1, kRelaxed);
      roomCv.notify_all();
    }
  }
};

// Wakes the stack raises while an inbound pump feeds it packets, sent when that pump is about
// to wait for more bytes: a run of packets read together wakes each sleeper once, not once a
// segment. Any other thread (a timer, a writer) wakes at once.
struct deferredWakes {
  const void* owner = nullptr;  // the interface whose pump this is
  bool outbound = false;        // its outbound pump
  std::vector<std::pair<std::shared_ptr<connState>, int>> conns;
};
thread_local deferredWakes* tlsDeferred = nullptr;

// From a stack callback, under mu: the sleepers of `whom` are woken now or at the pump's flush.
// Returns those the caller must wake itself.
int deferWake(connState* c, int whom) {
  whom = c->sleeping(whom);
  if (whom == 0 || tlsDeferred == nullptr) return whom;
  auto& v = tlsDeferred->conns;
  auto it = std::find_if(v.begin(), v.end(), [&](const auto& d) { return d.first.get() == c; });
  if (it == v.end())
    v.emplace_back(c->shared_from_this(), whom);
  else
    it->second |= whom;
  return 0;
}

}  // namespace

struct UserSpaceTUNInterface::Impl : std::enable_shared_from_this<Impl> {
  // Under the core lock.
  struct netif netif {};
  bool netifAdded = false;
  bool dead = false;  // closed or the device stream ended: no new connections
  std::set<std::shared_ptr<connState>> conns;

  std::array<uint8_t, 16> address{};
  uint32_t mtu = 0;
  uint32_t nic = 0;
  std::shared_ptr<ql::net::Stream> rw;

  // The outbound queue: blocks of whole packets, swapped whole into the pump.
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<std::vector<uint8_t>> queue;
  size_t queued = 0;  // packets in queue
  bool stopOutbound = false;

  ql::Signal pumpsEnded;
  std::mutex joinMu;
  std::thread inbound, outbound;
  bool closed = false;

  // ---- Endpoint ----
  // Starts the two pumps (once, when the interface comes up).
  void Attach() {
    auto self = shared_from_this();
    outbound = std::thread([self] { self->outboundLoop(); });
    inbound = std::thread([self] { self->dispatchLoop(); });
  }

  // Device to stack: whole packets out of the stream, only those for this interface's address.
  void dispatchLoop() {
    deferredWakes deferred;
    deferred.owner = this;
    tlsDeferred = &deferred;
    // Sends the wakes the packets handed over so far raised, each time before the pump may wait.
    struct flushingReader final : ql::io::Reader {
      Impl& iface;
      deferredWakes& d;
      flushingReader(Impl& i, deferredWakes& w) : iface(i), d(w) {}
      ql::Result<size_t> Read(std::span<uint8_t> buf) override {
        iface.flushWakes(d);
        tunnelHandoffs().inboundReads.fetch_add(1, kRelaxed);
        return iface.rw->Read(buf);
      }
    } source(*this, deferred);
    PacketReader reader(source, mtu);
    for (;;) {
      auto packet = reader.Next();
      if (!packet) {
        if (!ql::Is(packet.error(), ql::ErrEndOfStream()) && !ql::Is(packet.error(), ql::ErrClosed()))
          ql::log::Error("tunnel inbound packets ended", {{"error", packet.error()}});
        break;
      }
      deliver(*packet);
    }
    flushWakes(deferred);
    tlsDeferred = nullptr;
    // Told first, so whoever sees a proxied client end also sees the tunnel's end.
    pumpsEnded.Fire();
    {
      coreLock lock;
      dead = true;
      abortAll(ql::Error("the tunnel's device link ended"));
    }
    stop();
  }

  // One packet from the device into the stack, when the filter lets it through (as it rewrote it).
  void deliver(std::span<uint8_t> p) {
    if (auto why = inboundPacketRefusal(p, address)) {
      if (ql::log::Enabled(ql::log::Level::kDebug))
        ql::log::Debug("tunnel inbound packet dropped",
                       {{"reason", *why}, {"length", p.size()}, {"next_header", p.size() >= 40 ? int(p[6]) : -1}});
      return;
    }
    coreLock lock;
    if (dead) return;
    struct pbuf* buf = pbuf_alloc(PBUF_RAW, u16_t(p.size()), PBUF_RAM);
    if (buf == nullptr) return;
    pbuf_take(buf, p.data(), u16_t(p.size()));
    ip6_input(buf, &netif);  // takes the buffer
  }

  // Stack to device, in order; the packets queued meanwhile go out in one write per block.
  void outboundLoop() {
    std::deque<std::vector<uint8_t>> out;
    for (;;) {
      {
        std::unique_lock lock(qmu);
        waitCounted(qcv, lock, tunnelHandoffs().outboundWakes, [&] { return stopOutbound || queued > 0; });
        if (stopOutbound) return;
        out.swap(queue);
        queued = 0;
      }
      for (auto& block : out)
        if (!writePacket(block)) break;
      out.clear();
    }
  }

  void wakeOutbound() {
    tunnelHandoffs().notifies.fetch_add(1, kRelaxed);
    qcv.notify_one();
  }

  // On the inbound pump's thread, outside the core lock.
  void flushWakes(deferredWakes& d) {
    if (std::exchange(d.outbound, false)) wakeOutbound();
    for (auto& [c, whom] : d.conns) {
      int now;
      {
        std::lock_guard lock(c->mu);
        now = c->sleeping(whom);
      }
      c->wake(now);
    }
    d.conns.clear();
  }

  // A failed write drops what it carried; the inbound pump sees a dead stream and ends the tunnel.
  ql::Status writePacket(std::span<const uint8_t> packets) { return rw->WriteAll(packets); }

  // From the stack, under the core lock.
  // Only the first packet into an empty queue wakes the pump: it takes all there is when it runs.
  err_t enqueue(struct pbuf* p) {
    {
      std::lock_guard lock(qmu);
      if (stopOutbound) return ERR_IF;
      if (queued >= kOutboundQueue) return ERR_MEM;  // TCP sends it again later
      if (queue.empty() || queue.back().capacity() - queue.back().size() < p->tot_len) {
        queue.emplace_back();
        queue.back().reserve(std::max<size_t>(kOutboundBlock, p->tot_len));
      }
      auto& block = queue.back();
      const size_t at = block.size();
      block.resize(at + p->tot_len);
      pbuf_copy_partial(p, block.data() + at, p->tot_len, 0);
      if (queued++ > 0) return ERR_OK;
    }
    if (tlsDeferred != nullptr && tlsDeferred->owner == this)
      tlsDeferred->outbound = true;
    else
      wakeOutbound();
    return ERR_OK;
  }

  void stop() {
    {
      std::lock_guard lock(qmu);
      stopOutbound = true;
    }
    qcv.notify_all();
  }

  // Under the core lock: ends every connection through this interface.
  void abortAll(const ql::Error& why) {
    for (auto& c : conns) {
      if (c->pcb != nullptr) {
        detach(c->pcb);
        tcp_abort(c->pcb);
        c->pcb = nullptr;
      }
      int now;
      {
        std::lock_guard lock(c->mu);
        if (!c->err) c->err = why;
        now = c->sleeping(kReader | kWriter);
      }
      c->wake(now);
    }
    conns.clear();
  }

  static void detach(struct tcp_pcb* pcb) {
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
  }

  void close() {
    {
      coreLock lock;
      if (closed) return;
      closed = true;
      dead = true;
      abortAll(ql::Error("the tunnel was closed"));
      if (netifAdded) netif_remove(&netif);
      netifAdded = false;
    }
    stop();
  }

  void wait() {
    std::lock_guard lock(joinMu);
    if (outbound.joinable()) outbound.join();
    if (inbound.joinable()) inbound.join();
  }
};

namespace {

using Impl = UserSpaceTUNInterface::Impl;

// Holds back the wakes the stack raises on this thread while it lives (the pump for a burst of
// segments, the other side's sleepers) and sends them when it ends, one each. Declared before
// the coreLock it covers, so they go out after the lock is released.
class wakeBatch {
 public:
  explicit wakeBatch(Impl& iface) : iface_(iface), outer_(tlsDeferred != nullptr) {
    if (outer_) return;
    d_.owner = &iface;
    tlsDeferred = &d_;
  }
  ~wakeBatch() {
    if (outer_) return;
    tlsDeferred = nullptr;
    iface_.flushWakes(d_);
  }
  wakeBatch(const wakeBatch&) = delete;
  wakeBatch& operator=(const wakeBatch&) = delete;

 private:
  Impl& iface_;
  bool outer_;  // a batch further out sends them
  deferredWakes d_;
};

err_t netifOutput6(struct netif* n, struct pbuf* p, const ip6_addr_t*) {
  return static_cast<Impl*>(n->state)->enqueue(p);
}

err_t netifInit(struct netif* n) {
  auto* impl = static_cast<Impl*>(n->state);
  n->name[0] = 'q';
  n->name[1] = 't';
  n->output_ip6 = netifOutput6;
  n->mtu = u16_t(impl->mtu);
  // No link layer, no MLD (so no reports), no ARP.
  n->flags = 0;
  return ERR_OK;
}

// ---- stack callbacks (under the core lock) ----

err_t onConnected(void* arg, struct tcp_pcb*, err_t) {
  auto* c = static_cast<connState*>(arg);
  int now;
  {
    std::lock_guard lock(c->mu);
    c->connected = true;
    now = deferWake(c, kReader);
  }
  c->wake(now);
  return ERR_OK;
}

err_t onRecv(void* arg, struct tcp_pcb*, struct pbuf* p, err_t) {
  auto* c = static_cast<connState*>(arg);
  int now;
  {
    std::lock_guard lock(c->mu);
    if (p == nullptr)
      c->fin = true;
    else
      c->append(p);
    now = deferWake(c, kReader);
  }
  if (p != nullptr) pbuf_free(p);
  c->wake(now);
  return ERR_OK;
}

// A waiting writer wakes once its room is free, or once everything sent was acknowledged.
err_t onSent(void* arg, struct tcp_pcb* pcb, u16_t) {
  auto* c = static_cast<connState*>(arg);
  int now = 0;
  {
    std::lock_guard lock(c->mu);
    if (c->wantRoom == 0) return ERR_OK;
    const bool room = tcp_sndbuf(pcb) >= c->wantRoom && tcp_sndqueuelen(pcb) < TCP_SNDQUEUELOWAT;
    if (room || tcp_sndqueuelen(pcb) == 0) {
      c->wantRoom = 0;
      ++c->roomGen;
      now = deferWake(c, kWriter);
    }
  }
  c->wake(now);
  return ERR_OK;
}

// The stack has freed the pcb already.
void onErr(void* arg, err_t err) {
  auto* c = static_cast<connState*>(arg);
  if (c == nullptr) return;
  c->pcb = nullptr;
  int now;
  {
    std::lock_guard lock(c->mu);
    if (!c->err) c->err = ql::Error(err == ERR_RST && !c->connected ? "connection refused" : stackError(err));
    now = deferWake(c, kReader | kWriter);
  }
  c->wake(now);
}

// The device side of a proxied connection as a stream. Received data is acknowledged to the
// device only once the copier has handed it to the client (when a later Read starts), in steps
// of kAckStep or before the reader waits: a client that stops reading closes the window. A Read
// takes all that is there, up to its buffer. Writes take only what fits in the send buffer.
class stackStream final : public ql::net::Stream {
 public:
  stackStream(std::shared_ptr<Impl> iface, std::shared_ptr<connState> c) : iface_(std::move(iface)), c_(std::move(c)) {}
  ~stackStream() override { (void)Close(); }

  ql::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pendingAck_ > 0) {
      bool empty;
      {
        std::lock_guard lock(c_->mu);
        empty = c_->buffered == 0;
      }
      if (empty || pendingAck_ >= kAckStep) acknowledge();
    }
    std::unique_lock lock(c_->mu);
    auto ready = [&] { return c_->closed || c_->readShut || c_->buffered > 0 || c_->err || c_->fin; };
    if (!ready()) {
      ++c_->readers;
      waitCounted(c_->cv, lock, tunnelHandoffs().readWakes, ready);
      --c_->readers;
    }
    if (c_->closed) return ql::Fail(ql::ErrClosed());
    if (c_->readShut) return ql::Fail(ql::ErrEndOfStream());
    if (c_->buffered > 0) {
      size_t n = 0;
      while (n < buf.size() && !c_->chunks.empty()) {
        auto& front = c_->chunks.front();
        size_t take = std::min(buf.size() - n, front.size() - c_->offset);
        std::memcpy(buf.data() + n, front.data() + c_->offset, take);
        n += take;
        c_->offset += take;
        if (c_->offset == front.size()) {
          c_->chunks.pop_front();
          c_->offset = 0;
        }
      }
      c_->buffered -= n;
      pendingAck_ += n;
      return n;
    }
    if (c_->err) return ql::Fail(*c_->err);
    return ql::Fail(ql::ErrEndOfStream());
  }

  ql::Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (buf.empty()) return size_t(0);
    for (;;) {
      uint64_t gen = 0;
      bool nothingInFlight = false;
      {
        wakeBatch batch(*iface_);
        coreLock core;
        {
          std::lock_guard lock(c_->mu);
          if (c_->closed) return ql::Fail(ql::ErrClosed());
          if (c_->err) return ql::Fail(*c_->err);
        }
        if (c_->pcb == nullptr) return ql::Fail(ql::ErrClosed());
        // As much as fits, in pieces of what one tcp_write takes.
        size_t done = 0;
        while (done < buf.size() && tcp_sndqueuelen(c_->pcb) < TCP_SND_QUEUELEN) {
          size_t room = std::min<size_t>({tcp_sndbuf(c_->pcb), buf.size() - done, 0xffff});
          if (room == 0) break;
          err_t e = tcp_write(c_->pcb, buf.data() + done, u16_t(room), TCP_WRITE_FLAG_COPY);
          if (e == ERR_MEM) break;
          if (e != ERR_OK) {
            if (done > 0) break;
            return ql::Fail(ql::Error(stackError(e)));
          }
          done += room;
        }
        if (done > 0) {
          tcp_output(c_->pcb);
          return done;
        }
        // No room: onSent (under the core lock held here) wakes us once enough is free. With
        // nothing in flight no onSent comes (the stack was short of memory): try again shortly.
        nothingInFlight = tcp_sndqueuelen(c_->pcb) == 0;
        std::lock_guard lock(c_->mu);
        c_->wantRoom = std::min(buf.size(), kWriteRoom);
        gen = c_->roomGen;
      }
      std::unique_lock lock(c_->mu);
      auto ready = [&] { return c_->closed || c_->err || c_->roomGen != gen; };
      if (!ready()) {
        ++c_->writers;
        if (nothingInFlight)
          c_->roomCv.wait_for(lock, kNoMemoryRetry, ready);
        else
          waitCounted(c_->roomCv, lock, tunnelHandoffs().writeWakes, ready);
        --c_->writers;
      }
    }
  }

  ql::Status Close() override {
    {
      coreLock core;
      if (c_->pcb != nullptr) {
        Impl::detach(c_->pcb);
        if (tcp_close(c_->pcb) != ERR_OK) tcp_abort(c_->pcb);
        c_->pcb = nullptr;
      }
      iface_->conns.erase(c_);
    }
    {
      std::lock_guard lock(c_->mu);
      c_->closed = true;
    }
    c_->wake(kReader | kWriter);
    return {};
  }

  ql::Status Shutdown(ql::net::ShutdownHow how) override {
    if (how != ql::net::ShutdownHow::kRead) {
      coreLock core;
      if (c_->pcb != nullptr) tcp_shutdown(c_->pcb, 0, 1);
    }
    if (how != ql::net::ShutdownHow::kWrite) {
      std::lock_guard lock(c_->mu);
      c_->readShut = true;
    }
    c_->wake(kReader | kWriter);
    return {};
  }

 private:
  // Hands the bytes read so far back to the stack's receive window.
  void acknowledge() {
    wakeBatch batch(*iface_);
    coreLock lock;
    for (; c_->pcb != nullptr && pendingAck_ > 0;) {
      size_t n = std::min<size_t>(pendingAck_, 0xffff);
      tcp_recved(c_->pcb, u16_t(n));
      pendingAck_ -= n;
    }
    pendingAck_ = 0;
  }

  std::shared_ptr<Impl> iface_;
  std::shared_ptr<connState> c_;
  size_t pendingAck_ = 0;  // bytes read and not yet acknowledged
};

}  // namespace

TunnelHandoffs& tunnelHandoffs() {
  static TunnelHandoffs counts;
  return counts;
}

UserSpaceTUNInterface::UserSpaceTUNInterface() : impl_(std::make_shared<Impl>()) { ensureStack(); }

UserSpaceTUNInterface::~UserSpaceTUNInterface() {
  Close();
  // The pumps hold the state; one still reading a stream nobody closed ends when it is closed.
  std::lock_guard lock(impl_->joinMu);
  if (impl_->outbound.joinable()) impl_->outbound.join();
  if (impl_->inbound.joinable()) impl_->inbound.detach();
}

ql::Status UserSpaceTUNInterface::Init(uint64_t mtu, std::shared_ptr<ql::net::Stream> stream, std::string_view address,
                                       int prefixLength) {
  ql::Status usable = checkTunnelMTU(mtu);
  if (usable && stream == nullptr) usable = ql::Fail(ql::Error("RW interface is nil"));
  if (!usable) return ql::Fail(ql::Prefixf(std::move(usable).error(), "initVirtualInterface: RWCEndpointNew failed: "));
  ensureStack();
  impl_->mtu = uint32_t(mtu);
  impl_->rw = std::move(stream);
  auto parsed = ql::net::ParseIP(address);
  const bool v6 = parsed && address.find(':') != std::string_view::npos;
  coreLock core;
  if (netif_add_noaddr(&impl_->netif, impl_.get(), netifInit, ip6_input) == nullptr)
    return ql::Fail(ql::Error("initVirtualInterface: CreateNIC failed: the stack refused the interface"));
  impl_->netifAdded = true;
  impl_->nic = netif_get_index(&impl_->netif);
  if (!v6 || prefixLength < 0 || prefixLength > 128) {
    netif_remove(&impl_->netif);
    impl_->netifAdded = false;
    return ql::Fail(ql::Errorf("initVirtualInterface: AddProtocolAddress({}, {}/{}, {{}}): not an IPv6 address",
                               impl_->nic, CutForError(std::string(address)), prefixLength));
  }
  impl_->address = *parsed;
  ip6_addr_t a = toIp6(*parsed);
  netif_ip6_addr_set(&impl_->netif, 0, &a);
  netif_ip6_addr_set_state(&impl_->netif, 0, IP6_ADDR_PREFERRED);  // no duplicate-address probes
  netif_set_up(&impl_->netif);
  netif_set_link_up(&impl_->netif);
  impl_->Attach();
  return {};
}

ql::Status UserSpaceTUNInterface::TunnelRWCThroughInterface(uint16_t localPort, std::span<const uint8_t> remoteAddr,
                                                            uint16_t remotePort, std::shared_ptr<ql::net::Stream> client) {
  struct closeClient {
    std::shared_ptr<ql::net::Stream>& c;
    ~closeClient() { (void)c->Close(); }
  } closer{client};
  std::array<uint8_t, 16> target{};
  if (remoteAddr.size() == 4) {
    target[10] = target[11] = 0xff;
    std::copy(remoteAddr.begin(), remoteAddr.end(), target.begin() + 12);
  } else if (remoteAddr.size() == 16) {
    std::copy(remoteAddr.begin(), remoteAddr.end(), target.begin());
  }
  auto c = std::make_shared<connState>();
  {
    coreLock core;
    if (impl_->dead || !impl_->netifAdded)
      return ql::Fail(ql::Error("TunnelRWCThroughInterface: NewEndpoint failed: the tunnel is closed"));
    struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V6);
    if (pcb == nullptr) return ql::Fail(ql::Error("TunnelRWCThroughInterface: NewEndpoint failed: out of memory"));
    tcp_bind_netif(pcb, &impl_->netif);
    ip_set_option(pcb, SOF_KEEPALIVE);
    pcb->keep_idle = kKeepIdleMs;
    pcb->keep_intvl = kKeepIntervalMs;
    tcp_nagle_disable(pcb);
    if (localPort != 0) {
      if (err_t e = tcp_bind(pcb, IP6_ADDR_ANY, localPort); e != ERR_OK) {
        tcp_abort(pcb);
        return ql::Fail(ql::Errorf("TunnelRWCThroughInterface: Bind failed: {}", stackError(e)));
      }
    }
    c->pcb = pcb;
    tcp_arg(pcb, c.get());
    tcp_recv(pcb, onRecv);
    tcp_sent(pcb, onSent);
    tcp_err(pcb, onErr);
    ip_addr_t remote;
    ip_addr_copy_from_ip6(remote, toIp6(target));
    if (err_t e = tcp_connect(pcb, &remote, remotePort, onConnected); e != ERR_OK) {
      Impl::detach(pcb);
      tcp_abort(pcb);
      c->pcb = nullptr;
      return ql::Fail(ql::Errorf("TunnelRWCThroughInterface: Connect to remote failed: {}", stackError(e)));
    }
    impl_->conns.insert(c);
  }
  auto device = std::make_shared<stackStream>(impl_, c);
  {
    std::unique_lock lock(c->mu);
    ++c->readers;
    c->cv.wait(lock, [&] { return c->connected || c->err.has_value(); });
    --c->readers;
    if (!c->connected) {
      ql::Error err = *c->err;
      lock.unlock();
      (void)device->Close();
      return ql::Fail(ql::Errorf("TunnelRWCThroughInterface: Connect to remote failed: {}", err.Message()));
    }
  }
  ql::log::structured::Info("Connected to ", {{"remoteAddr", ipText(target)}, {"remotePort", remotePort}});
  if (auto st = proxyConns(client, device); !st)
    return ql::Fail(ql::Prefixf(std::move(st).error(), "TunnelRWCThroughInterface: proxyConns failed: "));
  return {};
}

// The sender's side of a stuck connection is in these fields: the segments' sequence ranges
// show data that no queue holds any more, or a head that cannot fit the peer's window.
std::string stackConnectionsText() {
  coreLock core;
  std::string out;
  auto segs = [](const struct tcp_seg* s) {
    std::string t;
    size_t n = 0;
    for (const struct tcp_seg* prev = nullptr; s != nullptr; prev = s, s = s->next, ++n) {
      const uint32_t seq = lwip_ntohl(s->tcphdr->seqno);
      if (n < 6) t += fmt::format(" {}+{}", seq, TCP_TCPLEN(s));
      if (prev != nullptr && lwip_ntohl(prev->tcphdr->seqno) + TCP_TCPLEN(prev) != seq)
        t += fmt::format(" (gap or disorder before {}, the {}th)", seq, n);
    }
    return n > 6 ? fmt::format("{} ({} in all)", t, n) : t;
  };
  for (const struct tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next)
    out += fmt::format(
        "port {}->{} state {} snd_nxt {} lastack {} snd_wnd {} cwnd {} rcv_nxt {} rcv_wnd {} rcv_ann_wnd {} nrtx {} rtime {} "
        "persist {}/{} flags {:#x} unacked [{}] unsent [{}]\n",
        p->local_port, p->remote_port, int(p->state), p->snd_nxt, p->lastack, p->snd_wnd, p->cwnd, p->rcv_nxt,
        p->rcv_wnd, p->rcv_ann_wnd, int(p->nrtx), p->rtime, int(p->persist_backoff), int(p->persist_probe), unsigned(p->flags),
        segs(p->unacked), segs(p->unsent));
  return out;
}

void UserSpaceTUNInterface::Close() { impl_->close(); }

void UserSpaceTUNInterface::Wait() { impl_->wait(); }

ql::Signal UserSpaceTUNInterface::PumpsEnded() const { return impl_->pumpsEnded; }

uint32_t UserSpaceTUNInterface::nicID() const { return impl_->nic; }

}  // namespace ios::tunnel
