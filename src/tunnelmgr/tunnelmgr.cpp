#include "src/tunnelmgr/tunnelmgr.h"

#include <thread>

#include <fmt/format.h>

#include "ios/tunnel/tunnel_info.h"
#include "ios/tunnel_connect.h"
#include "platform/base/console.h"
#include "platform/http/http.h"

namespace tunnelmgr {

using namespace std::chrono_literals;

std::shared_ptr<TunnelService> NewTunnelService() { return std::make_shared<TunnelService>(); }

ql::Status TunnelService::Start(std::string_view pairRecordPath, int port, bool userspace) {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return ql::Fail("tunnel 服务已在运行");
  if (port == 0) port = ios::HttpApiPort();
  port_ = port;
  host_ = ios::HttpApiHost();

  auto pm = TRY_WRAP(ios::tunnel::NewPairRecordManager(pairRecordPath), "创建配对记录管理器失败");
  manager_ = ios::tunnel::NewTunnelManager(std::move(pm), userspace);
  auto [ctx, cancel] = ql::WithCancel(ql::Background());
  cancel_ = cancel;

  // The update task: a pass on every tick of a one-second ticker, the first one second after the
  // start; a slow pass drops the ticks it missed.
  std::thread([manager = manager_, ctx] {
    auto next = std::chrono::steady_clock::now() + 1s;
    while (!ctx.Done().WaitUntil(next)) {
      if (auto st = manager->UpdateTunnels(ctx); !st) ql::Printf("更新 tunnel 失败: {}\n", st.error().Message());
      const auto now = std::chrono::steady_clock::now();
      while (next <= now) next += 1s;
    }
  }).detach();

  // The interface serves until the process ends.
  std::thread([manager = manager_, port] {
    if (auto st = ios::tunnel::ServeTunnelInfo(manager, port); !st)
      ql::Printf("tunnel 信息服务启动失败: {}\n", st.error().Message());
  }).detach();

  running_ = true;
  ql::Printf("✓ Tunnel 服务已启动 (host: {}, port: {}, userspace: {})\n", host_, port_, userspace);
  return {};
}

bool TunnelService::WaitForReady(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string url = fmt::format("http://{}:{}/ready", Host(), Port());
  ql::http::Options options;
  options.timeout = 2s;
  ql::http::Client client(options);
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
