// The user-space tunnel's local proxy: the accept loop, one task per client that reads its
// preamble and connects through the stack, and the two-way copy.
#include "ios/tunnel/userspace_proxy.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/ioctl.h>
#endif

#include <fmt/format.h>

#include "platform/base/bytes.h"
#include "platform/base/log.h"

namespace ios::tunnel {

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;

struct copyResults {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<ql::Error>> results;
  std::once_flag closed;
};

void ioCopyWithErr(ql::net::Stream& destination, ql::net::Stream& source, copyResults& results,
                   const std::function<void()>& closeBoth) {
  std::vector<uint8_t> buf(kCopyBuffer);
  std::optional<ql::Error> err;
  for (;;) {
    auto n = source.Read(buf);
    tunnelHandoffs().copierReads.fetch_add(1, std::memory_order_relaxed);
    if (!n) {
      if (!ql::Is(n.error(), ql::ErrEndOfStream())) err = std::move(n).error();
      break;
    }
    if (auto st = destination.WriteAll(std::span<const uint8_t>(buf.data(), *n)); !st) {
      err = std::move(st).error();
      break;
    }
  }
  {
    std::lock_guard lock(results.mu);
    results.results.push_back(std::move(err));
  }
  results.cv.notify_all();
  closeBoth();
}

}  // namespace

ql::Status proxyConns(std::shared_ptr<ql::net::Stream> a, std::shared_ptr<ql::net::Stream> b) {
  copyResults results;
  auto closeBoth = [&] {
    std::call_once(results.closed, [&] {
      (void)a->Close();
      (void)b->Close();
    });
  };
  std::thread toA;
  try {
    toA = std::thread([&] { ioCopyWithErr(*a, *b, results, closeBoth); });
  } catch (const std::exception& e) {
    // No thread to be had: this connection ends, the program goes on.
    closeBoth();
    return ql::Fail(ql::Errorf("could not start a copier: {}", e.what()));
  }
  ioCopyWithErr(*b, *a, results, closeBoth);
  toA.join();
  std::vector<ql::Error> errs;
  for (auto& e : results.results)
    if (e) errs.push_back(std::move(*e));
  if (errs.empty()) return {};
  return ql::Fail(ql::Error::Join(std::move(errs)));
}

std::string ipText(std::span<const uint8_t, 16> a) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(a.begin(), a.begin() + 12, kMapped)) return fmt::format("::ffff:{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (ql::io::GetBE16(&a[2 * i]) != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && ql::io::GetBE16(&a[2 * j]) == 0) ++j;
    if (j - i > bestLen && j - i > 1) best = i, bestLen = j - i;
    i = j;
  }
  std::string s;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      s += "::";
      i += bestLen - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    s += fmt::format("{:x}", ql::io::GetBE16(&a[2 * i]));
  }
  return s;
}


// ---- the route ----

namespace {

// After an accept that found the process short of descriptors or memory: wait from 5 ms,
// doubling up to 1 s, until accepting works again.
constexpr std::chrono::milliseconds kAcceptRetryFirst{5};
constexpr std::chrono::milliseconds kAcceptRetryMax{1000};

// A run of failures of one kind: logged when it begins, counted until it ends, so a flood of
// them costs one line.
struct failureRun {
  size_t count = 0;
  bool Begin() { return count++ == 0; }
  size_t End() { return std::exchange(count, 0); }
};

constexpr size_t kPreambleSize = 20;  // 16 bytes of address, 4 of port

// No client gives its place up within this long of its arrival, or of the device's answer to its
// connect: time for a job's preamble and first bytes to come. It also paces peers that reconnect
// the moment they are dropped to one eviction per place in that time, rather than a thread and a
// device connection per reconnect as fast as they can make them.
constexpr std::chrono::milliseconds kProxySettle{200};
// A newcomer that finds every place held waits this long for one to be given up before it is
// refused (well beyond kProxySettle); later newcomers wait in the listener's backlog meanwhile.
constexpr std::chrono::milliseconds kProxyPlaceWait{1000};

using proxyClock = std::chrono::steady_clock;
int64_t stampNow() { return proxyClock::now().time_since_epoch().count(); }

// What a client's task and copiers tell the accept loop, which chooses whose place a newcomer
// takes when every place is held.
struct clientState {
  enum : uint8_t {
    kArrived,   // its task has yet to look for the preamble
    kAwaiting,  // waiting for the preamble
    kNamed,     // connecting through the stack to the target it named
    kCopying,   // connected: the copiers run
  };
  std::atomic<uint8_t> stage{kArrived};
  std::atomic<int64_t> entered{0};  // when kNamed or kCopying began (proxyClock ticks)
  std::atomic<int64_t> traffic{0};  // when bytes last went either way; 0 before the first
  std::atomic<bool> done{false};    // set under the server's lock
  // Wakes an accept loop waiting for a place; set before the client's task starts.
  std::function<void()> changed;

  void Enter(uint8_t next) {
    entered.store(stampNow());
    stage.store(next);
    changed();
  }
};

// Bytes the client has sent that wait to be read; 0 when that cannot be told.
size_t pendingBytes(ql::net::Socket& s) {
#ifdef _WIN32
  u_long n = 0;
  if (::ioctlsocket(static_cast<SOCKET>(s.Handle()), FIONREAD, &n) != 0) return 0;
#else
  int n = 0;
  if (::ioctl(s.Handle(), FIONREAD, &n) != 0 || n < 0) return 0;
#endif
  return size_t(n);
}

// The client's socket as the copiers see it: each chunk either way stamps the client's traffic
// time, one relaxed store. The first read, which comes once the device has answered the connect,
// marks the copy's start; bytes the client sent meanwhile count as traffic from then.
class stampedStream final : public ql::net::Stream {
 public:
  stampedStream(std::shared_ptr<ql::net::Socket> socket, std::shared_ptr<clientState> state)
      : socket_(std::move(socket)), state_(std::move(state)) {}
  ql::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!copying_) {  // one reader: its own flag
      copying_ = true;
      if (pendingBytes(*socket_) > 0) state_->traffic.store(stampNow());
      state_->Enter(clientState::kCopying);
    }
    return stamped(socket_->Read(buf));
  }
  ql::Result<size_t> Write(std::span<const uint8_t> buf) override { return stamped(socket_->Write(buf)); }
  ql::Result<size_t> TryWrite(std::span<const uint8_t> buf) override { return stamped(socket_->TryWrite(buf)); }
  ql::Status Close() override { return socket_->Close(); }
  ql::Status Shutdown(ql::net::ShutdownHow how) override { return socket_->Shutdown(how); }

 private:
  ql::Result<size_t> stamped(ql::Result<size_t> n) {
    if (n && *n > 0) state_->traffic.store(stampNow(), std::memory_order_relaxed);
    return n;
  }
  std::shared_ptr<ql::net::Socket> socket_;
  std::shared_ptr<clientState> state_;
  bool copying_ = false;
};

// The accept loop and the client tasks of one tunnel's proxy.
class proxyServer final : public ProxyServer {
 public:
  proxyServer(std::shared_ptr<UserSpaceTUNInterface> iface, std::unique_ptr<ql::net::Listener> listener,
              proxyOptions options)
      : iface_(std::move(iface)), listener_(std::move(listener)), options_(std::move(options)) {
    // The tunnel has ended when its pumps have, or when its proxy stopped on its own.
    pumpsEnded_ = iface_->PumpsEnded().OnFire([ended = ended_] { ended.Fire(); });
  }
  // A record dropped without its close must not leave a running task behind.
  ~proxyServer() override { (void)Close(); }
  proxyServer(const proxyServer&) = delete;
  proxyServer& operator=(const proxyServer&) = delete;

  ql::Status Start() {
    auto task = startTask([this] { (void)listenToConns(); });
    if (!task) return ql::Fail(ql::Wrap(std::move(task).error(), "could not start the accept loop"));
    acceptLoop_ = std::move(*task);
    return {};
  }

  ql::Signal Ended() const override { return ended_; }

  ql::Status Close() override {
    closing_.Fire();
    {
      std::lock_guard lock(mu_);
      closed_ = true;  // ends an accept loop's wait for a place
      placeCv_.notify_all();
    }
    ql::Status st = listener_->Close();
    if (acceptLoop_.joinable()) acceptLoop_.join();
    std::list<client> clients;
    {
      std::lock_guard lock(mu_);
      clients.swap(clients_);
    }
    for (auto& c : clients) (void)c.socket->Close();
    for (auto& c : clients) c.task.join();
    return st;
  }

 private:
  struct client {
    std::shared_ptr<ql::net::Socket> socket;
    std::thread task;
    std::shared_ptr<clientState> state;
    proxyClock::time_point admitted;
    bool evicted = false;  // its socket is closed and its task ending; its place is free
  };

  // std::thread throws when the process has no thread to give: that fails one start, never the program.
  ql::Result<std::thread> startTask(std::function<void()> fn) {
    try {
      if (options_.startTask) return options_.startTask(std::move(fn));
      return std::thread(std::move(fn));
    } catch (const std::exception& e) {
      return ql::Fail(ql::Error(e.what()));
    }
  }

  ql::Status listenToConns() {
    const std::string local = listener_->Address();
    failureRun shortage, refused, evicted, unstarted;
    auto retry = kAcceptRetryFirst;
    for (;;) {
      auto conn = listener_->Accept();
      if (!conn) {
        ql::Error err = std::move(conn).error();
        if (ql::Is(err, ql::net::ErrResourceShortage())) {
          // The client waits in the backlog meanwhile.
          if (shortage.Begin())
            ql::log::structured::Warn("Could not accept a connection, trying again",
                                      {{"to", local}, {"error", err.Message()}});
          (void)closing_.WaitFor(retry);
          retry = std::min(retry * 2, kAcceptRetryMax);
          continue;
        }
        if (ql::Is(err, ql::ErrClosed())) {
          ql::log::structured::Info("Stopped listening for connections");
          return ql::Fail(std::move(err));
        }
        ql::log::structured::Error("Stopped listening for connections", {{"to", local}, {"error", err.Message()}});
        // Nobody would serve the port any more: refuse its clients rather than hold them, and
        // let the manager replace the tunnel.
        (void)listener_->Close();
        ended_.Fire();
        return ql::Fail(std::move(err));
      }
      if (size_t n = shortage.End()) {
        ql::log::structured::Info("Accepting connections again", {{"to", local}, {"failedAccepts", n}});
        retry = kAcceptRetryFirst;
      }
      admit(std::move(*conn), local, refused, evicted, unstarted);
    }
  }

  // Starts the client's task. With every place held it takes the place chooseEvicted names, and
  // that client's socket is closed; while none is named it waits up to kProxyPlaceWait for one.
  // The connection is closed instead when the proxy is closing, when the wait ends without a place,
  // or when there is no thread to give.
  void admit(std::shared_ptr<ql::net::Socket> socket, const std::string& local, failureRun& refused,
             failureRun& evicted, failureRun& unstarted) {
    const std::string from = socket->RemoteAddress();
    std::unique_lock lock(mu_);
    client* victim = nullptr;
    const auto giveUp = proxyClock::now() + kProxyPlaceWait;
    for (;;) {
      reap();
      if (closed_) {
        lock.unlock();
        (void)socket->Close();
        return;
      }
      const auto held = std::count_if(clients_.begin(), clients_.end(), [](const client& c) { return !c.evicted; });
      if (size_t(held) < kMaxProxyClients) break;
      // Evicted clients end at once, unless the device has yet to answer their connect: the
      // second bound only holds then.
      auto wake = giveUp;
      if (clients_.size() < 2 * kMaxProxyClients && (victim = chooseEvicted(wake))) break;
      if (proxyClock::now() >= giveUp) {
        lock.unlock();
        (void)socket->Close();
        // One line for a run of refusals, however many a local process makes.
        if (refused.Begin())
          ql::log::structured::Warn("Refused connection request: too many clients in use",
                                    {{"from", from}, {"to", local}, {"limit", kMaxProxyClients}});
        return;
      }
      placeCv_.wait_until(lock, wake);
    }
    // A run of evictions is one line, its newcomers' requests with it.
    if (!victim) ql::log::structured::Info("Received connection request", {{"from", from}, {"to", local}});
    auto state = std::make_shared<clientState>();
    state->changed = [this] {
      std::lock_guard changedLock(mu_);
      placeCv_.notify_all();
    };
    // The preamble is read on the client's own task, so a client that never sends it holds
    // up only itself, until its deadline or until a newcomer needs its place.
    auto task = startTask([this, socket, state, from, logged = !victim] {
      serve(*iface_, socket, state, from, logged);
      std::lock_guard doneLock(mu_);
      state->done.store(true);
      placeCv_.notify_all();
    });
    if (!task) {
      lock.unlock();
      (void)socket->Close();
      if (unstarted.Begin())
        ql::log::structured::Warn("Could not start a task for the connection request",
                                  {{"from", from}, {"error", task.error().Message()}});
      return;
    }
    clients_.push_back(client{socket, std::move(*task), state, proxyClock::now()});
    std::shared_ptr<ql::net::Socket> displaced;
    const char* reason = "";
    if (victim) {
      victim->evicted = true;
      displaced = victim->socket;
      reason = victim->state->stage.load() == clientState::kAwaiting ? "no preamble yet" : "quiet longest";
    }
    lock.unlock();
    if (displaced) {
      (void)displaced->Close();
      if (evicted.Begin())
        ql::log::structured::Warn("Evicted a client for a new connection request: too many clients",
                                  {{"from", from}, {"to", local}, {"limit", kMaxProxyClients}, {"evicted", reason}});
    } else if (size_t n = evicted.End()) {
      ql::log::structured::Info("No longer evicting clients", {{"to", local}, {"evicted", n}});
    }
    if (size_t n = refused.End())
      ql::log::structured::Info("Accepting connection requests again", {{"refused", n}});
    unstarted.End();
  }

  // Whose place a newcomer takes: the oldest client still waiting for its preamble, else the one
  // quiet longest among those not in use. None while every client is in use, settling, or yet to
  // look for its preamble (a newcomer whose preamble has come reads it before it can be chosen).
  // A connect the device has yet to answer counts as in use, for as long. `wake` is brought
  // forward to the moment the first of them can be chosen. Called under mu_.
  client* chooseEvicted(proxyClock::time_point& wake) {
    const int64_t now = stampNow();
    const auto ticks = [](std::chrono::milliseconds d) {
      return std::chrono::duration_cast<proxyClock::duration>(d).count();
    };
    const int64_t inUse = ticks(options_.inUse), settle = ticks(kProxySettle);
    client* waiting = nullptr;
    client* quiet = nullptr;
    int64_t quietSince = 0;
    for (client& c : clients_) {
      if (c.evicted || c.state->done.load()) continue;
      const uint8_t stage = c.state->stage.load();
      int64_t since = 0, kept = 0;
      if (stage == clientState::kAwaiting) {
        since = c.admitted.time_since_epoch().count();
        kept = settle;
      } else if (stage == clientState::kNamed) {
        since = c.state->entered.load();
        kept = inUse;
      } else if (stage == clientState::kCopying) {
        const int64_t traffic = c.state->traffic.load(std::memory_order_relaxed);
        since = std::max(traffic, c.state->entered.load());
        kept = traffic != 0 ? inUse : settle;
      } else {
        continue;
      }
      if (now - since < kept) {
        wake = std::min(wake, proxyClock::time_point(proxyClock::duration(since + kept)));
      } else if (stage == clientState::kAwaiting) {
        if (!waiting || c.admitted < waiting->admitted) waiting = &c;
      } else if (!quiet || since < quietSince) {
        quiet = &c;
        quietSince = since;
      }
    }
    return waiting ? waiting : quiet;
  }

  static void serve(UserSpaceTUNInterface& iface, const std::shared_ptr<ql::net::Socket>& socket,
                    const std::shared_ptr<clientState>& state, const std::string& from, bool logged) {
    uint8_t address[16];
    uint8_t port[4];
    static_assert(sizeof address + sizeof port == kPreambleSize);
    bool read = false;
    auto [ctx, cancel] = ql::WithTimeout(ql::Background(), kProxyPreambleTimeout);
    {
      ql::net::ContextBinding bound(ctx, *socket);
      if (pendingBytes(*socket) < kPreambleSize) {
        state->stage.store(clientState::kAwaiting);
        state->changed();
      }
      read = ql::io::ReadFull(*socket, address) && ql::io::ReadFull(*socket, port);
    }
    // Once the deadline has passed the socket is shut, whether the preamble came or not.
    const bool late = ctx.IsDone();
    cancel();
    if (!read || late) {
      if (late)
        ql::log::structured::Info("Dropped connection request: no preamble in time",
                                  {{"from", from}, {"timeout", fmt::format("{}s", kProxyPreambleTimeout.count())}});
      (void)socket->Close();
      return;
    }
    state->Enter(clientState::kNamed);
    const uint32_t target = ql::io::GetLE32(port);
    if (logged)
      ql::log::structured::Info("Received connection request to device ", {{"ip", ipText(std::span<const uint8_t, 16>(address))}, {"port", target}});
    (void)iface.TunnelRWCThroughInterface(0, address, uint16_t(target), std::make_shared<stampedStream>(socket, state));
  }

  // Joins the tasks that have ended. Called under mu_.
  void reap() {
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->state->done.load()) {
        it->task.join();
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::shared_ptr<UserSpaceTUNInterface> iface_;
  std::unique_ptr<ql::net::Listener> listener_;
  proxyOptions options_;
  ql::Signal ended_;
  ql::Signal closing_;
  ql::SignalHook pumpsEnded_;
  std::thread acceptLoop_;
  std::mutex mu_;
  std::condition_variable placeCv_;  // a client's standing changed, or the proxy is closing
  bool closed_ = false;
  std::list<client> clients_;
};

}  // namespace

ql::Result<std::shared_ptr<ProxyServer>> NewProxyServer(std::shared_ptr<UserSpaceTUNInterface> iface,
                                                        std::unique_ptr<ql::net::Listener> listener,
                                                        proxyOptions options) {
  auto proxy = std::make_shared<proxyServer>(std::move(iface), std::move(listener), std::move(options));
  TRY(proxy->Start());
  return std::shared_ptr<ProxyServer>(std::move(proxy));
}

}  // namespace ios::tunnel
