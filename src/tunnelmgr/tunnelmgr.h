// The device-tunnel layer inside the application's process: one tunnel manager, its update pass
// once a second on a background task, and the local tunnel-information interface on another.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ios/tunnel/manager.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace tunnelmgr {

class TunnelService {
 public:
  TunnelService() = default;
  TunnelService(const TunnelService&) = delete;
  TunnelService& operator=(const TunnelService&) = delete;

  // pairRecordPath: the folder of the host identity file ("" = the working folder); port: the
  // interface's port (0: HttpApiPort()); userspace: tunnels in the user-space network stack.
  // Fails when already running ("tunnel 服务已在运行") or when the identity cannot be loaded or
  // made ("创建配对记录管理器失败: ..."). A server that cannot listen is printed, not returned.
  ql::Status Start(std::string_view pairRecordPath, int port, bool userspace);
  // The same with a manager the caller made (the tests give theirs a fake lister).
  ql::Status StartWith(std::shared_ptr<ios::tunnel::TunnelManager> manager, int port, bool userspace);
  // Asks "/ready" at Host():Port() until it answers 200 (true) or the time-out passes (false).
  bool WaitForReady(std::chrono::milliseconds timeout);
  // Stops the update loop; the interface keeps serving and the tunnels stay open until the
  // process ends. Does nothing when not running.
  void Stop();

  std::string Host() const;
  int Port() const;
  // The manager once started (for the application's own views of it); null before.
  std::shared_ptr<ios::tunnel::TunnelManager> Manager() const;

  // Between update passes; read by Start.
  std::chrono::milliseconds updateInterval{std::chrono::seconds(1)};

 private:
  // With mu_ held and not running: starts the tasks and prints the start line.
  void startLocked(std::shared_ptr<ios::tunnel::TunnelManager> manager, int port, bool userspace);

  std::shared_ptr<ios::tunnel::TunnelManager> manager_;
  ql::CancelFunc cancel_;
  mutable std::mutex mu_;
  bool running_ = false;
  int port_ = 0;
  std::string host_;
};

std::shared_ptr<TunnelService> NewTunnelService();

}  // namespace tunnelmgr
