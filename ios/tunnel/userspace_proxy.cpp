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
    ql::Status st = listener_->Close();
    if (acceptLoop_.joinable()) acceptLoop_.join();
    std::list<client> clients;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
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
    std::shared_ptr<std::atomic<bool>> done;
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
    failureRun shortage, refused, unstarted;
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
      admit(std::move(*conn), local, refused, unstarted);
    }
  }

  // Starts the client's task, unless the proxy is closing, holds kMaxProxyClients clients already
  // or has no thread to give: the connection is closed then.
  void admit(std::shared_ptr<ql::net::Socket> socket, const std::string& local, failureRun& refused,
             failureRun& unstarted) {
    const std::string from = socket->RemoteAddress();
    std::unique_lock lock(mu_);
    reap();
    if (closed_) {
      lock.unlock();
      (void)socket->Close();
      return;
    }
    if (clients_.size() >= kMaxProxyClients) {
      lock.unlock();
      (void)socket->Close();
      // One line for a run of refusals, however many a local process makes.
      if (refused.Begin())
        ql::log::structured::Warn("Refused connection request: too many clients",
                                  {{"from", from}, {"to", local}, {"limit", kMaxProxyClients}});
      return;
    }
    ql::log::structured::Info("Received connection request", {{"from", from}, {"to", local}});
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The preamble is read on the client's own task, so a client that never sends it holds
    // up only itself, until its deadline.
    auto task = startTask([iface = iface_, socket, done, from] {
      serve(*iface, socket, from);
      done->store(true);
    });
    if (!task) {
      lock.unlock();
      (void)socket->Close();
      if (unstarted.Begin())
        ql::log::structured::Warn("Could not start a task for the connection request",
                                  {{"from", from}, {"error", task.error().Message()}});
      return;
    }
    clients_.push_back(client{socket, std::move(*task), done});
    lock.unlock();
    if (size_t n = refused.End())
      ql::log::structured::Info("Accepting connection requests again", {{"refused", n}});
    unstarted.End();
  }

  static void serve(UserSpaceTUNInterface& iface, const std::shared_ptr<ql::net::Socket>& socket,
                    const std::string& from) {
    uint8_t address[16];
    uint8_t port[4];
    bool read = false;
    auto [ctx, cancel] = ql::WithTimeout(ql::Background(), kProxyPreambleTimeout);
    {
      ql::net::ContextBinding bound(ctx, *socket);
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
    const uint32_t target = ql::io::GetLE32(port);
    ql::log::structured::Info("Received connection request to device ", {{"ip", ipText(std::span<const uint8_t, 16>(address))}, {"port", target}});
    (void)iface.TunnelRWCThroughInterface(0, address, uint16_t(target), socket);
  }

  // Joins the tasks that have ended. Called under mu_.
  void reap() {
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->done->load()) {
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
