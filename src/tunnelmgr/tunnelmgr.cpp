/*
 * Runs the tunnel manager on two detached threads, one for update passes and one for the
 * information interface. Start and StartWith check running_ under mu_ and hand over to
 * startLocked, which fills in the fields before it launches the threads. Each thread holds its own
 * shared pointer to the manager and touches no member of the service, so neither needs mu_ or
 * keeps the service alive. Stop cancels the context that the update loop waits on.
 */
#include "src/tunnelmgr/tunnelmgr.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "ios/tunnel/tunnel_info.h"
#include "ios/tunnel_connect.h"
#include "platform/base/console.h"
#include "platform/base/failure_news.h"
#include "platform/base/log.h"
#include "platform/http/http.h"

namespace tunnelmgr {

using namespace std::chrono_literals;

std::shared_ptr<TunnelService> NewTunnelService() { return std::make_shared<TunnelService>(); }

ql::Status TunnelService::Start(std::string_view pairRecordPath, int port, bool userspace) {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return ql::Fail("tunnel 服务已在运行");
  // A failure here returns before a field is changed, so a later Start begins from the same state.
  auto pm = TRY_WRAP(ios::tunnel::NewPairRecordManager(pairRecordPath), "创建配对记录管理器失败");
  startLocked(ios::tunnel::NewTunnelManager(std::move(pm), userspace), port, userspace);
  return {};
}

ql::Status TunnelService::StartWith(std::shared_ptr<ios::tunnel::TunnelManager> manager, int port, bool userspace) {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return ql::Fail("tunnel 服务已在运行");
  startLocked(std::move(manager), port, userspace);
  return {};
}

void TunnelService::startLocked(std::shared_ptr<ios::tunnel::TunnelManager> manager, int port, bool userspace) {
  if (port == 0) port = ios::HttpApiPort();
  port_ = port;
  host_ = ios::HttpApiHost();
  manager_ = std::move(manager);
  auto [ctx, cancel] = ql::WithCancel(ql::Background());
  // Kept for Stop, which is the way to end the detached update thread; that thread holds ctx, so
  // it can outlive this call.
  cancel_ = cancel;

  // The update task: a pass on every tick of the ticker, the first one interval after the start;
  // a slow pass drops the ticks it missed. A failure is printed when its cause first appears or
  // changes: with no daemon, every pass fails the same way.
  std::thread([manager = manager_, ctx, interval = std::max(updateInterval, std::chrono::milliseconds(1))] {
    ql::FailureNews news;
    auto next = std::chrono::steady_clock::now() + interval;
    // The wait doubles as the stop check: it ends the loop when ctx is done and lets a pass run
    // when the time in next is reached.
    while (!ctx.Done().WaitUntil(next)) {
      if (auto st = manager->UpdateTunnels(ctx); !st) {
        if (news.Failed(st.error().Message())) ql::Printf("更新 tunnel 失败: {}\n", st.error().Message());
      } else if (const uint64_t failures = news.Succeeded()) {
        ql::log::Info("tunnel update succeeded after failures", {{"failures", failures}});
      }
      // With a 1000 ms interval, a pass due at 1000 that ends at 2300 moves next past 2000 to
      // 3000. The lower limit of 1 ms on interval makes this loop end even when updateInterval is
      // zero or negative.
      const auto now = std::chrono::steady_clock::now();
      while (next <= now) next += interval;
    }
  }).detach();

  // The interface serves until the process ends.
  std::thread([manager = manager_, port] {
    if (auto st = ios::tunnel::ServeTunnelInfo(manager, port); !st)
      ql::Printf("tunnel 信息服务启动失败: {}\n", st.error().Message());
  }).detach();

  running_ = true;
  ql::Printf("✓ Tunnel 服务已启动 (host: {}, port: {}, userspace: {})\n", host_, port_, userspace);
}

bool TunnelService::WaitForReady(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Host and Port each take mu_ for a moment and the address is then fixed, so the polling below
  // holds no lock and does not block Stop.
  const std::string url = fmt::format("http://{}:{}/ready", Host(), Port());
  ql::http::Options options;
  options.timeout = 2s;
  ql::http::Client client(options);
  // The deadline is tested only between attempts, so the wait can run past it by one request and
  // one pause of 500 ms. A time-out of zero sends no request and returns false.
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = client.Get(ql::Background(), url, 4096);
    if (r && r->status == 200) {
      ql::Printf("✓ Tunnel 服务就绪\n");
      return true;
    }
    std::this_thread::sleep_for(500ms);
  }
  ql::Printf("警告: Tunnel 服务等待超时\n");
  return false;
}

void TunnelService::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!running_) return;
  cancel_();
  running_ = false;
  ql::Printf("Tunnel 服务已停止\n");
}

std::string TunnelService::Host() const {
  std::lock_guard<std::mutex> lock(mu_);
  return host_;
}

int TunnelService::Port() const {
  std::lock_guard<std::mutex> lock(mu_);
  return port_;
}

std::shared_ptr<ios::tunnel::TunnelManager> TunnelService::Manager() const {
  std::lock_guard<std::mutex> lock(mu_);
  return manager_;
}

}  // namespace tunnelmgr
