// Tunnel enrichment and WebDriverAgent activation against the simulator: the tunnel-information
// interface played by a small HTTP server, the device's RSD endpoint, the test daemon running the
// runner, and the status page on device port 8100 that answers only while the runner runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ios/forward/forward.h"
#include "platform/net/net.h"
#include "src/device/device.h"
#include "tests/ios/imagemounter/test_util.h"
#include "tests/support/httppeer/http_peer.h"
#include "tests/support/peer/peer.h"
#include "tests/support/sim/service_fixture.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// A port that nothing listens on (taken and given back).
uint16_t FreePort() {
  auto l = ql::net::Listen("tcp", "127.0.0.1:0");
  return l ? (*l)->Port() : 0;
}

// The tunnel-information interface: records by UDID, changed at will.
class TunnelInfo {
 public:
  bool Start(const std::string& dir) {
    file_ = dir + "/tunnels.json";
    Set(json::object());
    auto p = ql::testpeer::StartPython("tests/src/device/tunnel_info_peer.py", {file_});
    if (!p) return false;
    proc_.emplace(std::move(*p));
    auto line = proc_->ReadLine();
    if (!line) return false;
    port_ = std::stoi(*line);
    return true;
  }
  void Set(const json& records) {
    std::ofstream(file_ + ".tmp") << records.dump();
    fs::rename(file_ + ".tmp", file_);
  }
  int Port() const { return port_; }

 private:
  std::string file_;
  std::optional<ql::testpeer::PeerProcess> proc_;
  int port_ = 0;
};

class DeviceOpsTest : public ql::testsim::ServiceTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tunnels_.Start(dir_.Path()));
    // Images from a server that is not there: the download fails at once and is only reported.
    ddi_ = std::make_unique<ql::testsim::ScopedEnv>("QUAYLINE_DDI_SERVER", "http://127.0.0.1:" + std::to_string(FreePort()));
    images_ = dir_.Path() + "/images";
    fs::create_directories(images_);
  }
  void TearDown() override {
    // Runner tasks outlive their attempt until the run has ended: none may outlive the test.
    EXPECT_TRUE(device::waitForRunners(std::chrono::seconds(20))) << "a runner task is still running";
    // The forward's copiers of the status requests end with their connections.
    EXPECT_TRUE(ios::forward::internal::WaitForProxies(std::chrono::seconds(20))) << "a forwarded connection lives on";
  }
  // The counter's next ports are free now: a block below the ephemeral range, where the many
  // outgoing connections of a busy machine never take one between the check and the use.
  uint16_t NextPortFree() {
    static std::mt19937 random(std::random_device{}());
    for (;;) {
      uint16_t base = static_cast<uint16_t>(20000 + random() % 10000);
      bool free = true;
      for (uint16_t p = base; p < base + 8 && free; p++) free = ql::net::Listen("tcp", "127.0.0.1:" + std::to_string(p)).has_value();
      if (!free) continue;
      device::setPortCounter(base - 1u);
      return base;
    }
  }
  // A device of iOS 16 (the test flow over lockdown) whose status page follows the runner.
  static json Device(const std::string& udid, json testmanagerd = json::object(), json status = "runner") {
    return {{"udid", udid},
            {"product_version", "16.7.2"},
            {"services",
             {{"com.quay.test.http", {{"port", 8100}, {"ssl", false}, {"listening", true}, {"status", status}}},
              {"com.apple.testmanagerd.lockdown", testmanagerd}}}};
  }
  ql::Status Activate(const ios::DeviceEntry& e, int retries = 0, const ql::Context& ctx = ql::Background()) {
    testing::internal::CaptureStdout();
    auto st = retries == 0 && !retry_ ? device::ActivateDevice(ctx, e, images_, "127.0.0.1", tunnels_.Port())
                                      : device::ActivateDeviceWithRetry(ctx, e, images_, "127.0.0.1", tunnels_.Port(), retries);
    printed_ = testing::internal::GetCapturedStdout();
    return st;
  }
  size_t Kills() {
    return Where(sim().RequestLog(), [](const json& e) { return e.value("event", "") == "kill"; }).size();
  }
  bool WaitForKills(size_t n) {
    auto log = sim().WaitForLog([&](const std::vector<json>& l) {
      return Where(l, [](const json& e) { return e.value("event", "") == "kill"; }).size() >= n;
    }, 10000);
    return Where(log, [](const json& e) { return e.value("event", "") == "kill"; }).size() >= n;
  }

  ql::testsim::TempDir dir_;
  TunnelInfo tunnels_;
  std::unique_ptr<ql::testsim::ScopedEnv> ddi_;
  std::string images_;
  std::string printed_;
  bool retry_ = false;
};

// ---- enrichment ----

TEST_F(DeviceOpsTest, EnrichmentFailures) {
  Start({{"devices", {{{"udid", "T1"}, {"rsd", json::object()}}, {{"udid", "T2"}, {"rsd", {{"udid", "SOMEONE-ELSE"}}}}}}});
  auto rsd = sim().Info()["rsd"];
  int port1 = rsd[0]["port"], port2 = rsd[1]["port"];
  uint16_t closed = FreePort();
  struct Case {
    const char* name;
    json record;  // null: none (404)
    size_t device;
    std::string want;  // the message, or its start when it ends in ": "
  } cases[] = {
      {"no record", nullptr, 0, "获取 tunnel 信息失败: TunnelInfoForDevice: no tunnel for this device"},
      {"no address", {{"address", ""}, {"rsdPort", 58783}, {"udid", "T1"}}, 0,
       "tunnel 信息不完整 (address=\"\", rsdPort=58783)"},
      {"no port", {{"address", "fd00::1"}, {"rsdPort", 0}, {"udid", "T1"}}, 0,
       "tunnel 信息不完整 (address=\"fd00::1\", rsdPort=0)"},
      {"quotes are escaped", {{"address", "a\"b"}, {"rsdPort", 0}, {"udid", "T1"}}, 0,
       "tunnel 信息不完整 (address=\"a\\\"b\", rsdPort=0)"},
      {"nothing on the port", {{"address", "::1"}, {"rsdPort", closed}, {"udid", "T1"}}, 0,
       "连接 RSD 失败 (addr=::1, port=" + std::to_string(closed) + "): "},
      {"a port no record can mean", {{"address", "::1"}, {"rsdPort", 65536 + port1}, {"udid", "T1"}}, 0,
       "连接 RSD 失败 (addr=::1, port=" + std::to_string(65536 + port1) + "): port out of range"},
      // The tunnel leads to a device that names another UDID: not this device.
      {"another device answers", {{"address", "::1"}, {"rsdPort", port2}, {"udid", "T2"}}, 1, "RSD 握手失败: "},
  };
  for (auto& c : cases) {
    json records = json::object();
    if (!c.record.is_null()) records[sim().Udid(c.device)] = c.record;
    tunnels_.Set(records);
    auto r = device::EnrichDeviceWithTunnel(ql::Background(), Entry(c.device), "127.0.0.1", tunnels_.Port());
    ASSERT_FALSE(r) << c.name;
    // Only a missing record is no tunnel; the rest are failures of the tunnel there is.
    EXPECT_EQ(ql::Is(r.error(), device::ErrNoTunnel()), c.record.is_null()) << c.name;
    if (c.want.ends_with(": "))
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.name << ": " << r.error().Message();
    else
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  // No interface at all.
  auto r = device::EnrichDeviceWithTunnel(ql::Background(), Entry(0), "127.0.0.1", closed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("获取 tunnel 信息失败: TunnelInfoForDevice: failed to get tunnel info: "))
      << r.error().Message();
}

TEST_F(DeviceOpsTest, EnrichmentGivesTheEntryThroughTheTunnel) {
  Start({{"devices", {{{"udid", "T1"}, {"rsd", json::object()}}}}});
  auto rsd = sim().Info()["rsd"][0];
  tunnels_.Set({{"T1", {{"address", "::1"}, {"rsdPort", rsd["port"]}, {"udid", "T1"}, {"userspaceTun", false},
                        {"userspaceTunPort", 60106}}}});
  auto plain = Entry();
  auto r = device::EnrichDeviceWithTunnel(ql::Background(), plain, "127.0.0.1", tunnels_.Port());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Properties.SerialNumber, "T1");
  EXPECT_EQ(r->DeviceID, plain.DeviceID);
  EXPECT_EQ(r->Address, "::1");
  ASSERT_TRUE(r->SupportsRsd());
  for (auto& [name, port] : rsd["services"].items()) {
    auto p = r->Rsd->GetPort(name);
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(*p, port.get<int>()) << name;
  }
  EXPECT_FALSE(r->UserspaceTUN);
  EXPECT_EQ(r->UserspaceTUNHost, "127.0.0.1");
  EXPECT_EQ(r->UserspaceTUNPort, 60106);
  EXPECT_FALSE(plain.SupportsRsd());  // the caller's entry is left as it was
}

// ---- activation ----

TEST_F(DeviceOpsTest, ActivationPrintsEveryStepAndStopsTheRunnerAgain) {
  Start({{"devices", {Device("A1")}}});
  // The image is in the cache already: it is mounted, nothing downloaded.
  fs::create_directories(images_ + "/16.6");
  std::ofstream(images_ + "/16.6/DeveloperDiskImage.dmg") << "image";
  std::ofstream(images_ + "/16.6/DeveloperDiskImage.dmg.signature") << "signature";
  const uint16_t port = NextPortFree();
  auto st = Activate(Entry());
  ASSERT_TRUE(st) << st.error().Message() << "\n" << printed_;
  auto lines = Lines(printed_);
  const std::string p = std::to_string(port);
  // The interface has no tunnel for this iOS 16 device: that is no failure, and nothing says so.
  ASSERT_EQ(lines.size(), 8u) << printed_;
  EXPECT_EQ(lines[0], "[A1] 步骤0: 获取 tunnel 信息...");
  EXPECT_EQ(lines[1], "[A1] 步骤1: 挂载开发者磁盘映像...");
  EXPECT_EQ(lines[2], "[A1] ✓ 开发者映像挂载成功");
  EXPECT_EQ(lines[3], "[A1] 步骤2: 建立端口转发 localhost:" + p + " -> device:8100 ...");
  EXPECT_EQ(lines[4], "[A1] ✓ 端口转发已建立");
  EXPECT_EQ(lines[5], "[A1] 步骤3: 启动 WDA...");
  EXPECT_EQ(lines[6], "[A1] 步骤4: 检测 WDA 激活状态 (localhost:" + p + ")...");
  EXPECT_EQ(lines[7], "[A1] ✓ WDA 激活成功");
  // "Activated" means it answered once: the run ends again and the local port is closed.
  EXPECT_TRUE(WaitForKills(1)) << "the runner was not killed";
  EXPECT_FALSE(ql::net::Dial("tcp", "127.0.0.1:" + p));
  // The status page was asked through the forward.
  auto statusRequests = Where(sim().RequestLog(), [](const json& e) {
    return e.value("event", "") == "http" && e.value("path", "") == "/status";
  });
  ASSERT_FALSE(statusRequests.empty());
  EXPECT_EQ(statusRequests.back().value("status", 0), 200);
}

TEST_F(DeviceOpsTest, AnUnreachableTunnelInterfaceIsPrintedAndTheActivationGoesOn) {
  Start({{"devices", {Device("A5", {{"script", "dies_early"}})}}});
  NextPortFree();
  testing::internal::CaptureStdout();
  auto st = device::ActivateDevice(ql::Background(), Entry(), images_, "127.0.0.1", FreePort());
  printed_ = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  auto lines = Lines(printed_);
  ASSERT_GE(lines.size(), 3u) << printed_;
  EXPECT_TRUE(lines[1].starts_with("[A5] 获取 tunnel 信息失败: 获取 tunnel 信息失败: TunnelInfoForDevice: failed to get tunnel info: "))
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" (使用原始设备信息继续)")) << lines[1];
  EXPECT_EQ(lines[2], "[A5] 步骤1: 挂载开发者磁盘映像...");
}

TEST_F(DeviceOpsTest, ARunnerThatDiesEndsTheAttemptAtTheFirstPoll) {
  Start({{"devices", {Device("A2", {{"script", "dies_early"}})}}});
  NextPortFree();
  auto t0 = Clock::now();
  auto st = Activate(Entry());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("[A2] WDA 启动失败: ")) << st.error().Message();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(8));
  // The failed download was only reported.
  EXPECT_NE(printed_.find("[A2] 下载开发者映像失败: "), std::string::npos) << printed_;
  EXPECT_NE(printed_.find(" (继续尝试)\n[A2] 步骤2: "), std::string::npos) << printed_;
}

TEST_F(DeviceOpsTest, AStatusPageThatNeverAnswers200TimesOut) {
  Start({{"devices", {Device("A3", json::object(), 503)}}});
  NextPortFree();
  auto t0 = Clock::now();
  auto st = Activate(Entry());
  auto took = Clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "设备 A3 激活超时 (15 秒)");
  EXPECT_GE(took, std::chrono::seconds(16));
  EXPECT_LT(took, std::chrono::seconds(25));
  EXPECT_TRUE(WaitForKills(1)) << "the runner was not stopped after the time-out";
}

TEST_F(DeviceOpsTest, RetryTakesTheNextPortAndPrintsEachAttempt) {
  Start({{"devices", {Device("R1")}}});
  // The first attempt's port is taken: its forward fails, the second attempt takes the next port.
  const uint16_t port = NextPortFree();
  auto taken = ql::net::Listen("tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(taken);
  retry_ = true;
  auto st = Activate(Entry(), 0);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << printed_;
  auto lines = Lines(printed_);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "设备 R1 激活尝试 1/2...");
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("[R1] 步骤2: 建立端口转发 localhost:" + std::to_string(port) + " -> device:8100 ..."));
  EXPECT_TRUE(has("[R1] 步骤2: 建立端口转发 localhost:" + std::to_string(port + 1) + " -> device:8100 ..."));
  auto failed = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("设备 R1 第 1 次激活失败: "); });
  ASSERT_NE(failed, lines.end()) << printed_;
  EXPECT_TRUE(failed->starts_with("设备 R1 第 1 次激活失败: [R1] 端口转发失败: ")) << *failed;
  EXPECT_TRUE(failed->ends_with("，准备重试...")) << *failed;
  EXPECT_TRUE(has("设备 R1 激活尝试 2/2..."));
  EXPECT_EQ(lines.back(), "✓ 设备 R1 在第 2 次尝试时激活成功");
}

TEST_F(DeviceOpsTest, RetryCounts) {
  Start({{"devices", {Device("R2", {{"script", "dies_early"}})}}});
  retry_ = true;
  struct Case {
    int maxRetries;
    int attempts;
  } cases[] = {{-1, 2}, {1, 1}};
  for (auto c : cases) {
    NextPortFree();
    auto t0 = Clock::now();
    auto st = Activate(Entry(), c.maxRetries);
    auto took = Clock::now() - t0;
    ASSERT_FALSE(st);
    auto lines = Lines(printed_);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("设备 R2 激活尝试 "); }),
              c.attempts)
        << printed_;
    EXPECT_TRUE(st.error().Message().starts_with(fmt::format("设备 R2 在 {} 次尝试后仍然激活失败: [R2] WDA 启动失败: ",
                                                             c.attempts)))
        << st.error().Message();
    EXPECT_EQ(printed_.find("准备重试") != std::string::npos, c.attempts > 1) << printed_;
    // Between attempts, and only there, a 2-second pause.
    if (c.attempts == 1) EXPECT_LT(took, std::chrono::seconds(6)) << printed_;
    else EXPECT_GE(took, std::chrono::seconds(4));
  }
}

TEST_F(DeviceOpsTest, ACancelledContextEndsTheAttempt) {
  Start({{"devices", {Device("C1", json::object(), 503)}}});
  NextPortFree();
  // Cancelled once the runner has launched the app (the status page never gets ready): a fixed
  // time-out would, on a slow machine, end the attempt before there is a runner to stop.
  auto [ctx, cancel] = ql::WithCancel(ql::Background());
  std::atomic<int64_t> cancelledAt{0};
  std::thread canceller([&, cancel = cancel] {
    (void)sim().WaitForLog([](const std::vector<json>& l) {
      return !Where(l, [](const json& e) { return e.value("event", "") == "launch"; }).empty();
    }, 30000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancelledAt = Clock::now().time_since_epoch().count();
    cancel();
  });
  auto st = Activate(Entry(), 0, ctx);
  auto ended = Clock::now();
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_LT(ended - Clock::time_point(Clock::duration(cancelledAt.load())), std::chrono::seconds(6));
  // Either the runner's end (its context ended with ours) or "操作已取消": both keep the cause.
  EXPECT_TRUE(ql::Is(st.error(), ql::ErrCanceled())) << st.error().Message();
  EXPECT_TRUE(st.error().Message() == "操作已取消" || st.error().Message().starts_with("[C1] WDA 启动失败: "))
      << st.error().Message();
  EXPECT_TRUE(WaitForKills(1)) << "the runner was not stopped";
}

// A fresh iOS 17.4 device: its service table offers the test daemon only once the developer image
// is mounted, as a real device's does. The mount goes through the personalized flow (archive and
// signing service served locally); the runner must find the daemon in the table of a handshake
// made after the mount, so the first attempt already succeeds.
TEST_F(DeviceOpsTest, AFreshIos17DeviceActivatesOnTheFirstAttempt) {
  std::vector<std::unique_ptr<ql::testsim::ScopedEnv>> env;
  for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
    env.push_back(std::make_unique<ql::testsim::ScopedEnv>(n, std::nullopt));
  const std::string root = dir_.Path() + "/root";
  fs::create_directories(root + "/ddi17");
  auto peer = ql::testhttp::HttpPeer::Start(dir_.Path() + "/peer", root, dir_.Path() + "/peer.json");
  ASSERT_TRUE(peer);
  env.push_back(std::make_unique<ql::testsim::ScopedEnv>("QUAYLINE_DDI17_SERVER", peer->Https() + "/ddi17/"));
  env.push_back(std::make_unique<ql::testsim::ScopedEnv>("QUAYLINE_TSS_SERVER", peer->Https()));
  env.push_back(std::make_unique<ql::testsim::ScopedEnv>("QUAYLINE_CA_FILE", peer->CaFile()));
  const std::string ticket = "ticket for this device";
  const json restore = {{"identities", json::array({{{"board", "0x0E"}, {"chip", "0x8110"},
                                                     {"tc_digest", imtest::B64("tc")}, {"dmg_digest", imtest::B64("dmg")}}})},
                        {"image", imtest::B64(std::string(4000, 'I'))},
                        {"trustcache", imtest::B64("trust cache")}};
  imtest::FixtureWithSpec("restore", root + "/ddi17", restore, dir_.Path());
  peer->SetConfig({{"tss", {{"status", 200},
                            {"reply_b64", imtest::FixtureWithSpec("tssreply", "", {{"ticket", imtest::B64(ticket)}}, dir_.Path())}}}});

  Start({{"devices",
          {{{"udid", "F17"},
            {"product_version", "17.4.1"},
            {"rsd", {{"image_services", true}}},
            {"services", {{"com.quay.test.http", {{"port", 8100}, {"ssl", false}, {"listening", true}, {"status", "runner"}}},
                          {"com.apple.mobile.mobile_image_mounter", {{"ticket", {{"$bytes", imtest::B64(ticket)}}}}}}}}}}});
  auto rsd = sim().Info()["rsd"][0];
  ASSERT_TRUE(rsd["services"].contains("com.apple.dt.testmanagerd.remote"));
  tunnels_.Set({{"F17", {{"address", rsd["address"]}, {"rsdPort", rsd["port"]}, {"udid", "F17"}, {"userspaceTun", false},
                         {"userspaceTunPort", 0}}}});

  NextPortFree();
  retry_ = true;
  auto st = Activate(Entry(), 2);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << printed_;
  auto lines = Lines(printed_);
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("[F17] ✓ Tunnel 信息已关联")) << printed_;
  EXPECT_TRUE(has("[F17] ✓ 开发者映像挂载成功")) << printed_;
  EXPECT_FALSE(has("设备 F17 激活尝试 2/2...")) << printed_;
  EXPECT_EQ(lines.back(), "✓ 设备 F17 在第 1 次尝试时激活成功") << printed_;
  // The image went on the device in this attempt, and the runner ran and was stopped again.
  auto mounted = Where(sim().RequestLog(), [](const json& e) { return e.value("event", "") == "mounted"; });
  ASSERT_EQ(mounted.size(), 1u);
  EXPECT_EQ(mounted[0].value("image_type", ""), "Personalized");
  EXPECT_TRUE(WaitForKills(1)) << "the runner was not killed";
}

}  // namespace
