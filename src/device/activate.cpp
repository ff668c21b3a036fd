#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "ios/forward/forward.h"
#include "ios/imagemounter/imagemounter.h"
#include "ios/testmanagerd/runner.h"
#include "ios/testmanagerd/test_listener.h"
#include "platform/base/console.h"
#include "platform/base/io.h"
#include "platform/base/log.h"
#include "src/device/device.h"

namespace device {
namespace {

constexpr auto kWaitBeforePolling = std::chrono::seconds(1);
constexpr auto kPollInterval = std::chrono::milliseconds(500);
constexpr auto kRetryPause = std::chrono::seconds(2);

// Where the runner task leaves how the test run ended: one result at most, never blocking the task.
class RunnerResult {
 public:
  void Put(std::optional<ql::Error> err) {
    std::lock_guard lock(mu_);
    if (done_.Fired()) return;
    err_ = std::move(err);
    done_.Fire();
  }
  // nullopt while the run goes on; else the run's error (an empty optional inside: no error).
  std::optional<std::optional<ql::Error>> Peek() const {
    std::lock_guard lock(mu_);
    if (!done_.Fired()) return std::nullopt;
    return err_;
  }
  ql::Signal Done() const { return done_; }

 private:
  mutable std::mutex mu_;
  ql::Signal done_;
  std::optional<ql::Error> err_;
};

// The runner's error, or a text of ours when the run ended without one. A run that ended with no
// error of its own while ctx has ended was ended by it: ctx's error stays the cause.
ql::Error RunnerError(const std::optional<ql::Error>& err, const ql::Context& ctx) {
  if (err) return *err;
  if (auto st = ctx.Err(); !st) return ql::Error("WDA 测试运行已结束", std::move(st).error());
  return ql::Error("WDA 测试运行已结束");
}

// Runner tasks still running (they outlive their attempt until the test run has ended).
struct RunnerTasks {
  std::mutex mu;
  std::condition_variable ended;
  int running = 0;
};
RunnerTasks& runnerTasks() {
  static RunnerTasks* tasks = new RunnerTasks();  // never destroyed: a task may end after exit began
  return *tasks;
}

// Discards the runner's log output.
class NullWriter final : public ql::io::Writer {
 public:
  ql::Status WriteAll(std::span<const uint8_t>) override { return {}; }
};

void startRunner(const ql::Context& runnerCtx, const ios::DeviceEntry& entry, std::shared_ptr<RunnerResult> result) {
  std::error_code ec;
  std::string tmp = std::filesystem::temp_directory_path(ec).string();
  auto listener = ios::testmanagerd::NewTestListener(std::make_shared<NullWriter>(), std::make_shared<NullWriter>(), tmp);
  ios::testmanagerd::TestConfig config;
  config.BundleId = std::string(kWDABundleID);
  config.TestRunnerBundleId = std::string(kWDABundleID);
  config.XctestConfigName = std::string(kWDAXctestConfig);
  config.XcTest = false;
  config.Device = entry;
  config.Listener = listener;
  // The task outlives the attempt until the test run has ended after the cancel; what it needs
  // it holds by value.
  {
    std::lock_guard lock(runnerTasks().mu);
    runnerTasks().running++;
  }
  std::thread([runnerCtx, config = std::move(config), result = std::move(result)] {
    auto run = ios::testmanagerd::RunTestWithConfig(runnerCtx, config);
    result->Put(run.Err);
    std::lock_guard lock(runnerTasks().mu);
    runnerTasks().running--;
    runnerTasks().ended.notify_all();
  }).detach();
}

// Waits for `d` or until ctx ends.
void pause(const ql::Context& ctx, std::chrono::steady_clock::duration d) { (void)ctx.Done().WaitFor(d); }

}  // namespace

bool waitForRunners(std::chrono::milliseconds timeout) {
  std::unique_lock lock(runnerTasks().mu);
  return runnerTasks().ended.wait_for(lock, timeout, [] { return runnerTasks().running == 0; });
}

ql::Status ActivateDevice(const ql::Context& ctx, const ios::DeviceEntry& device, const std::string& imagesDir,
                          std::string_view tunnelHost, int tunnelPort) {
  const std::string udid = device.Properties.SerialNumber;

  ql::Printf("[{}] 步骤0: 获取 tunnel 信息...\n", udid);
  ios::DeviceEntry entry = device;
  bool tunneled = false;
  if (auto enriched = EnrichDeviceWithTunnel(ctx, device, tunnelHost, tunnelPort); !enriched) {
    // A device without a tunnel (below iOS 17, or not up yet) goes over USB as a matter of course.
    if (ql::Is(enriched.error(), ErrNoTunnel()))
      ql::log::structured::Debug("no tunnel for this device", {{"udid", udid}});
    else
      ql::Printf("[{}] 获取 tunnel 信息失败: {} (使用原始设备信息继续)\n", udid, enriched.error().Message());
  } else {
    entry = std::move(*enriched);
    tunneled = true;
    ql::Printf("[{}] ✓ Tunnel 信息已关联\n", udid);
  }

  ql::Printf("[{}] 步骤1: 挂载开发者磁盘映像...\n", udid);
  {
    auto [downloadCtx, cancelDownload] = ql::WithTimeout(ctx, kImageDownloadTimeout);
    auto path = ios::imagemounter::DownloadImageFor(downloadCtx, entry, imagesDir);
    cancelDownload();
    if (!path) {
      ql::Printf("[{}] 下载开发者映像失败: {} (继续尝试)\n", udid, path.error().Message());
    } else {
      auto [mountCtx, cancelMount] = ql::WithTimeout(ctx, kMountTimeout);
      auto mounted = ios::imagemounter::MountImage(mountCtx, entry, *path);
      cancelMount();
      if (!mounted) {
        ql::Printf("[{}] 挂载映像失败: {} (可能已挂载, 继续)\n", udid, mounted.error().Message());
      } else {
        ql::Printf("[{}] ✓ 开发者映像挂载成功\n", udid);
        // The entry's service table is the one the device offered before the image was on it:
        // without the image's services (the test daemon among them). A new handshake has them.
        if (tunneled) {
          if (auto enriched = EnrichDeviceWithTunnel(ctx, device, tunnelHost, tunnelPort); !enriched)
            ql::Printf("[{}] 重新获取 tunnel 信息失败: {} (沿用挂载前的 tunnel 信息)\n", udid, enriched.error().Message());
          else
            entry = std::move(*enriched);
        }
      }
    }
  }

  const uint16_t port = nextForwardPort();
  ql::Printf("[{}] 步骤2: 建立端口转发 localhost:{} -> device:{} ...\n", udid, port, kWDADevicePort);
  // The listener closes when it goes, on every way out below.
  auto forwarder = TRY_PREFIXF(ios::forward::Forward(entry, port, kWDADevicePort), "[{}] 端口转发失败: ", udid);
  ql::Printf("[{}] ✓ 端口转发已建立\n", udid);

  ql::Printf("[{}] 步骤3: 启动 WDA...\n", udid);
  auto [runnerCtx, cancelRunner] = ql::WithCancel(ctx);
  // Cancelling the runner's context ends the test run: on every way out, success included.
  struct CancelOnExit {
    ql::CancelFunc cancel;
    ~CancelOnExit() { cancel(); }
  } stopRunner{cancelRunner};
  auto result = std::make_shared<RunnerResult>();
  startRunner(runnerCtx, entry, result);

  pause(ctx, kWaitBeforePolling);
  ql::Printf("[{}] 步骤4: 检测 WDA 激活状态 (localhost:{})...\n", udid, port);
  const auto pollEnd = std::chrono::steady_clock::now() + kPollTimeout;
  while (std::chrono::steady_clock::now() < pollEnd) {
    if (auto ended = result->Peek())
      return ql::Fail(ql::Prefixf(RunnerError(*ended, ctx), "[{}] WDA 启动失败: ", udid));
    if (auto st = ctx.Err(); !st) return ql::Fail(ql::Error("操作已取消", std::move(st).error()));
    if (checkWDAStatusOnPort(ctx, port)) {
      ql::Printf("[{}] ✓ WDA 激活成功\n", udid);
      return {};
    }
    // The pause ends early when the runner ends or ctx does: the next pass reports it.
    (void)ql::WaitAnyFor({ctx.Done(), result->Done()}, kPollInterval);
  }
  if (auto ended = result->Peek())
    return ql::Fail(ql::Prefixf(RunnerError(*ended, ctx), "[{}] WDA 运行错误: ", udid));
  cancelRunner();
  return ql::Fail(ql::Errorf("设备 {} 激活超时 ({:.0f} 秒)", udid, std::chrono::duration<double>(kPollTimeout).count()));
}

ql::Status ActivateDeviceWithRetry(const ql::Context& ctx, const ios::DeviceEntry& device,
                                   const std::string& imagesDir, std::string_view tunnelHost, int tunnelPort,
                                   int maxRetries) {
  if (maxRetries <= 0) maxRetries = 2;
  const std::string& udid = device.Properties.SerialNumber;
  ql::Error last;
  for (int attempt = 1; attempt <= maxRetries; attempt++) {
    ql::Printf("设备 {} 激活尝试 {}/{}...\n", udid, attempt, maxRetries);
    const ios::DeviceEntry plain = device;
    auto st = ActivateDevice(ctx, plain, imagesDir, tunnelHost, tunnelPort);
    if (st) {
      ql::Printf("✓ 设备 {} 在第 {} 次尝试时激活成功\n", udid, attempt);
      return {};
    }
    last = std::move(st).error();
    if (attempt < maxRetries) {
      ql::Printf("设备 {} 第 {} 次激活失败: {}，准备重试...\n", udid, attempt, last.Message());
      pause(ctx, kRetryPause);
    }
  }
  return ql::Fail(ql::Prefixf(std::move(last), "设备 {} 在 {} 次尝试后仍然激活失败: ", udid, maxRetries));
}

}  // namespace device
