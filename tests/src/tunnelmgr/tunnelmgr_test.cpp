// The tunnel service: start, the printed lines, readiness over the real interface, stop, and its
// failures; the devices come from the simulator's usbmux daemon.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ios/tunnel/tunnel_info.h"
#include "platform/base/log.h"
#include "platform/base/signal.h"
#include "platform/http/http.h"
#include "src/tunnelmgr/tunnelmgr.h"
#include "tests/support/sim/env.h"
#include "tests/support/sim/sim.h"

namespace tunnelmgr {
namespace {

using namespace std::chrono_literals;
using ql::testsim::ScopedEnv;
using ql::testsim::TempDir;

// Standard output into a file we can read while the service's tasks still print.
class StdoutCapture {
 public:
  StdoutCapture() : path_(dir_.Path() + "/stdout") {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutCapture() { Finish(); }
  // Gives standard output back (where the test's own failure messages go) and returns the text.
  std::string Finish() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return Text();
  }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits until the text holds `part`; returns the text.
  std::string WaitFor(const std::string& part, std::chrono::milliseconds timeout = 5s) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string t;
    while ((t = Text()).find(part) == std::string::npos && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    return t;
  }

 private:
  TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(TunnelService, StartReadyStop) {
  auto sim = ql::testsim::Simulator::Start({{"devices", nlohmann::json::array()}});
  ASSERT_TRUE(sim) << sim.error().Message();
  ScopedEnv mux("USBMUXD_SOCKET_ADDRESS", sim->UsbmuxAddress());
  ScopedEnv host("TETHERKIT_AGENT_HOST", std::nullopt);
  TempDir dir;
  const int port = FreePort();
  auto service = NewTunnelService();
  StdoutCapture out;
  ASSERT_TRUE(service->Start(dir.Path(), port, true));
  EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/selfIdentity.plist"));
  EXPECT_EQ(service->Host(), "127.0.0.1");
  EXPECT_EQ(service->Port(), port);
  ASSERT_NE(service->Manager(), nullptr);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(service->WaitForReady(10s));
  // Ready after the first pass, which runs one second after the start.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_TRUE(service->Manager()->FirstUpdateCompleted());

  auto again = service->Start(dir.Path(), port + 1, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "tunnel 服务已在运行");
  EXPECT_EQ(service->Port(), port);

  service->Stop();
  service->Stop();
  EXPECT_EQ(out.Finish(), fmt::format("✓ Tunnel 服务已启动 (host: 127.0.0.1, port: {}, userspace: true)\n"
                                    "✓ Tunnel 服务就绪\n"
                                    "Tunnel 服务已停止\n",
                                    port));
  // The interface keeps serving after Stop.
  auto t = ios::tunnel::TunnelInfoForDevice(ql::Background(), "x", "127.0.0.1", port);
  ASSERT_FALSE(t);
  EXPECT_TRUE(ql::Is(t.error(), ios::tunnel::ErrNoTunnel())) << t.error().Message();
}

TEST(TunnelService, StopOfANeverStartedServicePrintsNothing) {
  TunnelService service;
  StdoutCapture out;
  service.Stop();
  EXPECT_EQ(out.Finish(), "");
  EXPECT_EQ(service.Port(), 0);
  EXPECT_EQ(service.Host(), "");
  EXPECT_EQ(service.Manager(), nullptr);
}

// Port 0 takes the default port; the interface listens on 127.0.0.1 whatever the host setting says.
TEST(TunnelService, DefaultPortAndHostSetting) {
  ScopedEnv port("TETHERKIT_AGENT_PORT", std::nullopt);
  ScopedEnv host("TETHERKIT_AGENT_HOST", "tunnels.example");
  ScopedEnv mux("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:1");
  TempDir dir;
  TunnelService service;
  StdoutCapture out;
  ASSERT_TRUE(service.Start(dir.Path(), 0, true));
  EXPECT_EQ(service.Port(), 60105);
  EXPECT_EQ(service.Host(), "tunnels.example");
  EXPECT_EQ(out.Finish(), "✓ Tunnel 服务已启动 (host: tunnels.example, port: 60105, userspace: true)\n");
  ql::http::Client client;
  ql::Result<ql::http::Response> r;
  for (int i = 0; i < 100 && !(r = client.Get(ql::Background(), "http://127.0.0.1:60105/health", 100)); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  service.Stop();
}

// A daemon that is not there: every pass fails the same way, which is printed once, and "/ready"
// never answers 200, so the wait times out, having asked about every half second; after Stop
// nothing more is printed.
TEST(TunnelService, ListingFailsEveryPass) {
  ScopedEnv mux("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:1");
  TempDir dir;
  TunnelService service;
  service.updateInterval = 100ms;
  StdoutCapture out;
  const int port = FreePort();
  ASSERT_TRUE(service.Start(dir.Path(), port, true));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(service.WaitForReady(1500ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 4s);
  service.Stop();
  const std::string stopped = out.WaitFor("Tunnel 服务已停止\n");
  std::this_thread::sleep_for(1300ms);  // more than one tick
  const std::string text = out.Finish();
  EXPECT_EQ(text, stopped);
  const std::string failed = "\n更新 tunnel 失败: UpdateTunnels: failed to get list of devices: ";
  const size_t at = text.find(failed);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(failed, at + 1), std::string::npos) << text;
  EXPECT_NE(text.find("\n警告: Tunnel 服务等待超时\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("就绪"), std::string::npos) << text;
}

// Plays a daemon through a script of passes: a cause of failure, or "" for a listing with no
// device; the last entry is repeated once the script has run out (and `done` fires).
class ScriptedLister final : public ios::tunnel::deviceLister {
 public:
  explicit ScriptedLister(std::vector<std::string> script) : script_(std::move(script)) {}
  ql::Result<ios::DeviceList> ListDevices(const ql::Context&) override {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string& cause = script_[std::min(next_, script_.size() - 1)];
    if (++next_ >= script_.size()) done.Fire();
    if (!cause.empty()) return ql::Fail(cause);
    return ios::DeviceList{};
  }
  ql::Signal done;

 private:
  std::mutex mu_;
  std::vector<std::string> script_;
  size_t next_ = 0;
};

// The same failure pass after pass is printed once; a changed cause, and a failure after a pass
// that worked, are printed again; the pass that works after failures is said once in the log.
TEST(TunnelService, FailurePrintedWhenItsCauseAppearsOrChanges) {
  auto lister = std::make_shared<ScriptedLister>(std::vector<std::string>{
      "dial unix /var/run/usbmuxd: connect: no such file", "dial unix /var/run/usbmuxd: connect: no such file",
      "dial unix /var/run/usbmuxd: connect: no such file", "dial unix /var/run/usbmuxd: connect: refused",
      "dial unix /var/run/usbmuxd: connect: refused", "", "", "dial unix /var/run/usbmuxd: connect: no such file",
      "dial unix /var/run/usbmuxd: connect: no such file"});
  auto manager = std::make_shared<ios::tunnel::TunnelManager>(ios::tunnel::PairRecordManager{}, true, nullptr, lister);
  TunnelService service;
  service.updateInterval = 5ms;
  const int port = FreePort();
  ql::log::Capture log(ql::log::Sink::kStderr);
  StdoutCapture out;
  ASSERT_TRUE(service.StartWith(manager, port, true));
  ASSERT_TRUE(lister->done.WaitFor(10s));
  std::this_thread::sleep_for(50ms);  // a few passes of the repeated last entry
  service.Stop();
  out.WaitFor("Tunnel 服务已停止\n");
  std::this_thread::sleep_for(50ms);
  const std::string failed = "更新 tunnel 失败: UpdateTunnels: failed to get list of devices: dial unix /var/run/usbmuxd: ";
  // Passes 5 ms apart may print the first failure before Start prints its line.
  std::string text = out.Finish();
  const std::string started = fmt::format("✓ Tunnel 服务已启动 (host: 127.0.0.1, port: {}, userspace: true)\n", port);
  const size_t at = text.find(started);
  ASSERT_NE(at, std::string::npos) << text;
  text.erase(at, started.size());
  EXPECT_EQ(text, fmt::format("{}connect: no such file\n"
                              "{}connect: refused\n"
                              "{}connect: no such file\n"
                              "Tunnel 服务已停止\n",
                              failed, failed, failed));
  std::vector<std::string> recovered;
  for (const auto& w : log.Writes())
    if (w.find("level=info msg=\"tunnel update succeeded after failures\"") != std::string::npos) recovered.push_back(w);
  ASSERT_EQ(recovered.size(), 1u) << testing::PrintToString(log.Writes());
  EXPECT_NE(recovered[0].find(" failures=5\n"), std::string::npos) << recovered[0];
}

TEST(TunnelService, IdentityThatCannotBeMadeFailsTheStart) {
  TunnelService service;
  StdoutCapture out;
  auto st = service.Start("/nonexistent-folder/for/the/identity", FreePort(), true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("创建配对记录管理器失败: NewPairRecordManager: failed to get self identity: "
                                       "createSelfIdentity: failed to open file for writing: ",
                                       0),
            0u)
      << st.error().Message();
  EXPECT_EQ(service.Manager(), nullptr);
  service.Stop();
  EXPECT_EQ(out.Finish(), "");
}

TEST(TunnelService, TakenPortIsPrintedAndTheServiceRuns) {
  ScopedEnv mux("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:1");
  auto manager = ios::tunnel::NewTunnelManager({}, true);
  auto holder = ios::tunnel::TunnelInfoServer::Listen(manager, 0);
  ASSERT_TRUE(holder) << holder.error().Message();
  const int port = (*holder)->Port();
  TempDir dir;
  TunnelService service;
  StdoutCapture out;
  ASSERT_TRUE(service.Start(dir.Path(), port, false));
  out.WaitFor("tunnel 信息服务启动失败");
  service.Stop();
  const std::string text = out.Finish();
  EXPECT_NE(text.find(fmt::format("tunnel 信息服务启动失败: ServeTunnelInfo: failed to start http server: listen tcp "
                                  "127.0.0.1:{}: Address already in use\n",
                                  port)),
            std::string::npos)
      << text;
  // The server task may print before Start does.
  EXPECT_NE(text.find(fmt::format("✓ Tunnel 服务已启动 (host: 127.0.0.1, port: {}, userspace: false)\n", port)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Tunnel 服务已停止\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace tunnelmgr
