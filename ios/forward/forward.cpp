#include "ios/forward/forward.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "ios/usbmux.h"
#include "platform/base/context.h"
#include "platform/base/log.h"

namespace ios::forward {

struct ConnListener::State {
  std::unique_ptr<ql::net::Listener> listener;
  ql::Signal quit;
  std::thread acceptTask;
  std::mutex closeMu;
  bool closed = false;
};

namespace {

// What one copy direction has done, for the watcher: bytes written, and whether a write call is
// under way (with a count of the calls begun), so it can tell a write that the peer has left
// hanging from a copier that merely has not run yet.
struct copyProgress {
  std::atomic<uint64_t> moved{0};
  std::atomic<uint64_t> writesBegun{0};
  std::atomic<bool> writing{false};
};

// Plain copy until the end of the stream or an error on either side.
void copyStream(ql::net::Stream& from, ql::net::Stream& to, copyProgress& progress) {
  std::array<uint8_t, 32 * 1024> buf;
  for (;;) {
    auto n = from.Read(buf);
    if (!n || *n == 0) return;
    std::span<const uint8_t> rest(buf.data(), *n);
    while (!rest.empty()) {
      progress.writesBegun.fetch_add(1);
      progress.writing.store(true);
      auto w = to.Write(rest);
      progress.writing.store(false);
      if (!w || *w == 0) return;
      progress.moved.fetch_add(*w);
      rest = rest.subspan(*w);
    }
  }
}

// Every proxy task of the process. A proxy outlives its forwarder, so nobody owns it; it is
// still joined (by the next start, or by WaitForProxies) once it has finished, so whatever it did
// is ordered before what the joiner does next and no finished thread lingers.
class ProxyTasks {
 public:
  // Never destroyed: a pair may still run while the process ends.
  static ProxyTasks& Get() {
    static ProxyTasks* tasks = new ProxyTasks;
    return *tasks;
  }

  void Start(std::function<void()> task) {
    std::lock_guard lock(mu_);
    reapLocked();
    const uint64_t id = next_++;
    // finish() takes the lock, so the thread cannot finish before it is in the table.
    running_.emplace(id, std::thread([this, id, task = std::move(task)] {
                       task();
                       finish(id);
                     }));
  }

  bool WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return running_.empty(); });
    reapLocked();
    return running_.empty();
  }

 private:
  void finish(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = running_.find(id);
    done_.push_back(std::move(it->second));
    running_.erase(it);
    cv_.notify_all();
  }
  // The threads in done_ have left their task and only return: joining them does not wait.
  void reapLocked() {
    for (auto& t : done_) t.join();
    done_.clear();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::thread> running_;
  std::vector<std::thread> done_;
  uint64_t next_ = 0;
};

// A copier blocked writing to a peer that takes nothing never reads the end of its own source,
// so the pair would outlive a client (or device) that has left. Watches both sockets for their
// peer's end; once one has ended, its bytes still on the way get as long as the other side keeps
// taking them, and the pair ends when one write has been stuck for a whole kEndGrace. A copier
// that is not writing reads the ended side's remaining bytes and its end, and ends the pair itself.
void watchForAnEnd(const ql::Context& pairCtx, ql::net::Stream& client, ql::net::Stream& device,
                   const copyProgress& fromClient, const copyProgress& fromDevice, const std::string& conn,
                   uint16_t phonePort, const std::function<void()>& closeBoth) {
  auto* c = dynamic_cast<ql::net::Socket*>(&client);
  auto* d = dynamic_cast<ql::net::Socket*>(&device);
  if (c == nullptr || d == nullptr) return;  // nothing to watch: the copiers end the pair
  ql::net::Socket* sockets[] = {c, d};
  auto ended = ql::net::Socket::WaitPeerEnd(pairCtx, sockets);
  if (!ended || pairCtx.IsDone()) return;
  const copyProgress& p = *ended == 0 ? fromClient : fromDevice;
  auto sample = [&p] { return std::tuple(p.writing.load(), p.writesBegun.load(), p.moved.load()); };
  auto last = sample();
  while (!pairCtx.Done().WaitFor(kEndGrace)) {
    const auto now = sample();
    // The same write call, begun before the last look, is still waiting and nothing moved.
    if (std::get<0>(last) && std::get<0>(now) && std::get<1>(now) == std::get<1>(last) &&
        std::get<2>(now) == std::get<2>(last)) {
      ql::log::Info("forward: one side has ended and the other takes nothing more, closing",
                    {{"conn", conn}, {"phonePort", phonePort}, {"ended", *ended == 0 ? "client" : "device"}});
      closeBoth();
      return;
    }
    last = now;
  }
}

}  // namespace

ConnListener::ConnListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

ConnListener::~ConnListener() { (void)Close(); }

uint16_t ConnListener::Port() const { return state_->listener->Port(); }

ql::Status ConnListener::Close() {
  std::lock_guard lock(state_->closeMu);
  if (state_->closed) return {};
  state_->closed = true;
  state_->quit.Fire();
  auto st = state_->listener->Close();
  // The accept in flight fails at once on the closed listener, and a pause ends with quit.
  if (state_->acceptTask.joinable()) state_->acceptTask.join();
  if (!st) return ql::Fail(ql::Wrap(st.error(), "forward: failed closing listener with err"));
  return {};
}

namespace internal {

void connectionAccept(const std::function<ql::Result<std::unique_ptr<ql::net::Socket>>()>& accept,
                      const ql::Signal& quit, uint16_t phonePort,
                      const std::function<void(std::unique_ptr<ql::net::Socket>)>& serve) {
  auto pause = kAcceptBackoffFirst;
  while (!quit.Fired()) {
    auto client = accept();
    if (!client) {
      if (quit.Fired()) break;
      ql::log::Errorf("Error accepting new connection {}", client.error().Message());
      // A failure that persists (descriptors exhausted) would otherwise turn this loop into a spin.
      if (quit.WaitFor(pause)) break;
      pause = std::min(pause * 2, kAcceptBackoffMax);
      continue;
    }
    pause = kAcceptBackoffFirst;
    const std::string conn = (*client)->RemoteAddress();
    ql::log::Info("new client connected", {{"conn", conn}});
    serve(std::move(*client));
  }
  ql::log::Info("closed listener successfully", {{"phonePort", phonePort}});
}

bool WaitForProxies(std::chrono::milliseconds timeout) { return ProxyTasks::Get().WaitIdle(timeout); }

}  // namespace internal

ql::Status StartNewProxyConnection(std::unique_ptr<ql::net::Socket> clientConn, int64_t deviceId, uint16_t phonePort) {
  const std::string conn = clientConn->RemoteAddress();
  std::shared_ptr<ql::net::Stream> client(std::move(clientConn));
  std::unique_ptr<DeviceConnectionInterface> deviceConn;
  {
    // A daemon that never answers must not hold the client for ever.
    auto [ctx, cancel] = ql::WithTimeout(ql::Background(), kConnectTimeout);
    auto mux = NewUsbMuxConnectionSimple(ctx);
    if (!mux) {
      ql::log::Errorf("could not connect to usbmuxd: {}", mux.error().Message());
      (void)client->Close();
      return ql::Fail(ql::Wrap(mux.error(), "could not connect to usbmuxd"));
    }
    if (auto st = mux->Connect(ctx, deviceId, phonePort); !st) {
      const std::string err = st.error().Message();
      ql::log::Info("could not connect to phone", {{"conn", conn}, {"err", err}, {"phonePort", phonePort}});
      (void)client->Close();
      (void)mux->Close();
      return ql::Fail(ql::Wrapf(st.error(), "could not connect to port:{} on iOS: {}", phonePort, err));
    }
    ql::log::Info("Connected to port", {{"conn", conn}, {"phonePort", phonePort}});
    deviceConn = mux->ReleaseDeviceConnection();
    cancel();
  }
  std::shared_ptr<ql::net::Stream> device = deviceConn->Conn();

  // The first copier to finish ends the pair: both connections close, so the other copier's
  // blocked read or write returns and it finishes too.
  auto [pairCtx, cancelPair] = ql::WithCancel(ql::Background());
  std::once_flag closedOnce;
  auto closeBoth = [&, cancelPair = cancelPair] {
    std::call_once(closedOnce, [&] {
      (void)client->Close();
      (void)deviceConn->Close();
      cancelPair();
    });
  };
  copyProgress movedToClient, movedToDevice;
  std::thread toClient([&] {
    copyStream(*device, *client, movedToClient);
    ql::log::Error("forward: close clientConn <-- deviceConn");
    closeBoth();
  });
  std::thread toDevice([&] {
    copyStream(*client, *device, movedToDevice);
    ql::log::Error("forward: close clientConn --> deviceConn");
    closeBoth();
  });
  watchForAnEnd(pairCtx, *client, *device, movedToDevice, movedToClient, conn, phonePort, closeBoth);
  pairCtx.Done().Wait();
  closeBoth();
  toClient.join();
  toDevice.join();
  return {};
}

ql::Result<std::unique_ptr<ConnListener>> Forward(const DeviceEntry& device, uint16_t hostPort, uint16_t phonePort) {
  if (hostPort == 0) return ql::Fail(ql::Error("forward: invalid host port: port must be at least 1"));
  if (phonePort == 0) return ql::Fail(ql::Error("forward: invalid target port: port must be at least 1"));
  ql::log::Infof("Start listening on port {} forwarding to port {} on device", hostPort, phonePort);
  auto listener = ql::net::Listen("tcp", fmt::format("127.0.0.1:{}", hostPort));
  if (!listener) return ql::Fail(ql::Wrap(listener.error(), "forward: failed listener with err"));
  auto state = std::make_shared<ConnListener::State>();
  state->listener = std::move(*listener);
  const int64_t deviceId = device.DeviceID;
  // The task holds the state, not the ConnListener: Close joins it before the state can go.
  state->acceptTask = std::thread([s = state.get(), deviceId, phonePort] {
    internal::connectionAccept([s] { return s->listener->Accept(); }, s->quit, phonePort,
                               [deviceId, phonePort](std::unique_ptr<ql::net::Socket> client) {
                                 // std::function wants a copyable task: the client rides in a shared_ptr.
                                 auto c = std::make_shared<std::unique_ptr<ql::net::Socket>>(std::move(client));
                                 ProxyTasks::Get().Start([c, deviceId, phonePort] {
                                   (void)StartNewProxyConnection(std::move(*c), deviceId, phonePort);
                                 });
                               });
  });
  return std::make_unique<ConnListener>(std::move(state));
}

}  // namespace ios::forward
