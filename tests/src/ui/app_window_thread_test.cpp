// The whole main window, headless: injected devices and fakes for the device operations, the signing
// tool, the native dialogs and the clock. Jobs run on their own threads, as in the program; the test
// thread is the UI thread and pumps the loop while they work.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "platform/base/log.h"
#include "platform/base/signal.h"
#include "platform/gui/headless.h"
#include "platform/locale/locale.h"
#include "src/ui/app.h"
#include "src/ui/lang.h"
#include "src/ui/sheet.h"
#include "tests/src/ui/headless_fixture.h"
#include "tests/src/ui/test_support.h"

namespace ui {
namespace {

namespace g = ql::gui;
namespace hl = ql::gui::headless;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

device::DeviceInfo makeInfo(const std::string& udid, const std::string& name, bool wda, const std::string& version = "16.4") {
  device::DeviceInfo d;
  d.Entry.DeviceID = static_cast<int64_t>(std::hash<std::string>{}(udid) % 1000);
  d.Entry.Properties.SerialNumber = udid;
  d.Entry.Properties.ConnectionType = "USB";
  d.UDID = udid;
  d.Name = name;
  d.Model = "iPhone 12";
  d.Version = version;
  d.HasWDA = wda;
  return d;
}

// The device operations, the signing tool and the dialogs, scripted and recorded.
struct Fake {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<device::DeviceInfo> devices;
  std::optional<std::string> listError;
  bool listStall = false;  // the daemon accepts and never answers: wait for the deadline
  bool holdLists = false;  // later lists wait until released (rows stay for inspection)
  int listCalls = 0;
  std::set<std::string> failInstall, failUninstall, failActivate, failSign;
  std::set<std::string> lacksApp;  // uninstall finds no such app
  std::set<std::string> tunnelless;  // the interface has no tunnel for these
  std::vector<std::string> calls;
  int callsWithoutDeadline = 0;
  std::map<std::string, int> busy;
  int maxBusyPerDevice = 0;
  std::chrono::milliseconds installTime{0};
  std::optional<std::string> openPath, savePath, folderPath;
  std::vector<FileDialog> dialogs;

  void record(const ql::Context& ctx, std::string call) {
    std::lock_guard lock(mu);
    if (!ctx.Deadline()) callsWithoutDeadline++;
    calls.push_back(std::move(call));
  }
  std::vector<std::string> callList() {
    std::lock_guard lock(mu);
    return calls;
  }
  int lists() {
    std::lock_guard lock(mu);
    return listCalls;
  }
  void release() {
    std::lock_guard lock(mu);
    holdLists = false;
    cv.notify_all();
  }
  // One device busy in the signing tool or the installer.
  void enter(const std::string& udid) {
    std::lock_guard lock(mu);
    maxBusyPerDevice = std::max(maxBusyPerDevice, ++busy[udid]);
  }
  void leave(const std::string& udid) {
    std::lock_guard lock(mu);
    busy[udid]--;
  }

  Backend backend() {
    Backend b;
    b.ListAllDevices = [this](const ql::Context& ctx) -> ql::Result<std::vector<device::DeviceInfo>> {
      record(ctx, "list");
      std::unique_lock lock(mu);
      listCalls++;
      if (listStall) {
        lock.unlock();
        ql::Signal done = ctx.Done();
        done.Wait();
        return ql::Fail(ql::Wrapf(ctx.Err().error(), "获取设备列表失败: {}", ctx.Err().error().Message()));
      }
      if (listCalls > 1) cv.wait(lock, [&] { return !holdLists || ctx.IsDone(); });
      if (listError) return ql::Fail(*listError);
      return devices;
    };
    b.EnrichDeviceWithTunnel = [this](const ql::Context& ctx, const ios::DeviceEntry& e, const std::string& host,
                                      int port) -> ql::Result<ios::DeviceEntry> {
      record(ctx, fmt::format("enrich {} {}:{}", e.Properties.SerialNumber, host, port));
      if (tunnelless.count(e.Properties.SerialNumber))
        return ql::Fail(ql::Wrap(ql::Wrap(device::ErrNoTunnel(), "TunnelInfoForDevice"), "获取 tunnel 信息失败"));
      return ql::Fail("获取 tunnel 信息失败: no tunnel");
    };
    b.ActivateDeviceWithRetry = [this](const ql::Context& ctx, const ios::DeviceEntry& e, const std::string& images,
                                       const std::string&, int, int retries) -> ql::Status {
      const std::string& udid = e.Properties.SerialNumber;
      record(ctx, fmt::format("activate {} {} {}", udid, fs::path(images).filename().string(), retries));
      if (failActivate.count(udid)) return ql::Fail(fmt::format("设备 {} 在 2 次尝试后仍然激活失败: 超时", udid));
      return {};
    };
    b.InstallIPA = [this](const ql::Context& ctx, const std::string& ipa, const ios::DeviceEntry& e) -> ql::Status {
      const std::string& udid = e.Properties.SerialNumber;
      record(ctx, fmt::format("install {} {}", udid, fs::path(ipa).filename().string()));
      enter(udid);
      if (installTime.count() > 0) std::this_thread::sleep_for(installTime);
      leave(udid);
      if (failInstall.count(udid)) return ql::Fail("发送 IPA 文件失败: EOF");
      return {};
    };
    b.UninstallApp = [this](const ql::Context& ctx, const std::string& id,
                            const ios::DeviceEntry& e) -> ql::Result<installer::UninstallOutcome> {
      const std::string& udid = e.Properties.SerialNumber;
      record(ctx, fmt::format("uninstall {} {}", udid, id));
      if (failUninstall.count(udid)) return ql::Fail("连接 installationproxy 失败: Could not start service\nsecond line");
      if (lacksApp.count(udid)) return installer::UninstallOutcome::NotInstalled;
      return installer::UninstallOutcome::Removed;
    };
    b.ResignIPA = [this](const ql::Context& ctx, const std::vector<std::string>& zsign, const std::string& certFile,
                         const std::string&, const std::string& password, const std::string& udid,
                         const std::string& ipa, const std::string& outDir) {
      record(ctx, fmt::format("sign {} {} {} {}", udid, fs::path(certFile).filename().string(), password,
                              fs::path(ipa).filename().string()));
      installer::SignResult r;
      enter(udid);
      if (installTime.count() > 0) std::this_thread::sleep_for(installTime);
      leave(udid);
      if (failSign.count(udid)) {
        r.Message = "找不到 zsign: " + fmt::format("{}", fmt::join(zsign, ", "));
        return r;
      }
      r.Success = true;
      r.OutputIPA = (fs::path(outDir) / (udid + ".ipa")).string();
      r.Message = "签名成功";
      return r;
    };
    auto dialog = [this](std::optional<std::string> Fake::*which) {
      return [this, which](const FileDialog& d) {
        std::lock_guard lock(mu);
        dialogs.push_back(d);
        return this->*which;
      };
    };
    b.OpenFile = dialog(&Fake::openPath);
    b.SaveFile = dialog(&Fake::savePath);
    b.PickFolder = dialog(&Fake::folderPath);
    b.TunnelHost = [] { return std::string("127.0.0.1"); };
    b.TunnelPort = [] { return 60105; };
    return b;
  }
};

std::filesystem::path shotDir() {
  const fs::path dir = fs::path(QL_BINARY_DIR) / "screenshots";
  fs::create_directories(dir);
  return dir;
}

int threadCount() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

int descriptorCount() {
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) n++;
  return n;
}

class AppWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("LC_ALL");
    savedLocale_ = old ? old : "";
    dir_ = std::make_unique<testing::TempDir>();
    cfg = std::make_shared<config::Config>();
    cfg->AppDir = dir_->path().string();
    cfg->ImagesDir = (dir_->path() / "images").string();
    cfg->IPAsDir = (dir_->path() / "ipas").string();
    cfg->ZsignPath = (dir_->path() / "lib" / "zsign.exe").string();
    cfg->ZsignPlaces = {cfg->ZsignPath};
  }
  void TearDown() override {
    if (fake->holdLists) fake->release();
    if (a) pumpUntil([&] { return a->jobsRunning() == 0; }, 10s);
    a.reset();
    app.reset();
    setenv("LC_ALL", savedLocale_.c_str(), 1);
    globalLang.store(0);
    if (programFont_) {
      EXPECT_TRUE(g::SetFontOverride("").has_value());
    }
  }

  // Text in the Chinese font first, as start-up sets it; false when the machine has none.
  bool useProgramFont() {
    const std::string font = ql::locale::FirstUsableFont(ql::locale::ChineseFontCandidates());
    programFont_ = !font.empty() && g::SetFontOverride(font).has_value();
    return programFont_;
  }

  // Starts the window in Chinese (0) or English (1) and waits for the first refresh.
  void start(int lang, bool waitFirstRefresh = true) {
    setenv("LC_ALL", lang == 0 ? "zh_CN.UTF-8" : "en_US.UTF-8", 1);
    g::AppOptions opts;
    opts.theme = std::make_shared<ManagerTheme>();
    app = g::App::NewHeadless(opts);
    clock = hl::UseFakeClock(*app);
    Backend b = fake->backend();
    if (dialogs) UseDialogs(b, dialogs);
    a = NewApp(*app, cfg, std::move(b), timeouts);
    a->Window->Show();
    if (waitFirstRefresh) settle();
  }

  void pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds max = 5s) {
    const auto end = std::chrono::steady_clock::now() + max;
    while (std::chrono::steady_clock::now() < end) {
      app->RunPending();
      if (done()) {
        app->RunPending();
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "timed out waiting";
  }
  // Until every job has ended and nothing is left to run.
  void settle() { pumpUntil([&] { return a->jobsRunning() == 0 && app->RunPending() == 0; }); }

  g::Canvas& canvas() { return a->Window->GetCanvas(); }
  void closeSheets() {
    while (canvas().Overlays().Top()) {
      auto top = canvas().Overlays().Top();
      hl::Key(canvas(), "Escape");
      app->RunPending();
      if (canvas().Overlays().Top() == top) canvas().Overlays().Remove(top);
    }
  }
  std::vector<json> contentNodes() { return hl::Flatten(hl::DumpObject(*canvas().Content())); }
  std::vector<std::string> texts(const std::vector<json>& nodes) {
    std::vector<std::string> out;
    for (const json& n : nodes)
      if (n.value("kind", "") == "text" && n.value("visible", true)) out.push_back(n.value("text", ""));
    return out;
  }
  bool contentHas(const std::string& t) {
    auto all = texts(contentNodes());
    return std::find(all.begin(), all.end(), t) != all.end();
  }
  // The texts of every sheet on the overlay stack, bottom first.
  std::vector<std::vector<std::string>> sheetTexts() {
    std::vector<std::vector<std::string>> out;
    for (auto& o : canvas().Overlays().List()) out.push_back(texts(hl::Flatten(hl::DumpObject(*o))));
    return out;
  }
  static bool holds(const std::vector<std::string>& v, const std::string& t) {
    return std::find(v.begin(), v.end(), t) != v.end();
  }
  // The sheet's wrapped lines joined, blanks dropped, hold t (blanks dropped too).
  static bool saysInLines(const std::vector<std::string>& v, std::string t) {
    std::string all;
    for (auto& l : v) all += l;
    auto squeeze = [](std::string x) {
      x.erase(std::remove(x.begin(), x.end(), ' '), x.end());
      return x;
    };
    return squeeze(all).find(squeeze(t)) != std::string::npos;
  }
  std::string status() { return a->statusText->full; }
  Color dot() { return a->statusDot->fillColor; }
  void shoot(const std::string& name) {
    app->RunPending();
    hl::Advance(*app, 200ms);
    ASSERT_TRUE(hl::WritePNG(canvas(), (shotDir() / (name + ".png")).string()).has_value());
  }
  void addDevices(int n, bool wda = true) {
    for (int i = 0; i < n; i++) {
      fake->devices.push_back(makeInfo(fmt::format("0000810{}-001A2B3C4D5E6F{:02d}", i % 10, i), fmt::format("iPhone {}", i + 1), wda));
    }
  }
  void writeCertFolder(const std::string& udid) {
    fs::path d = dir_->path() / "certs" / udid;
    fs::create_directories(d);
    std::ofstream(d / "dev.p12") << "p12";
    std::ofstream(d / "dev.mobileprovision") << "profile";
    std::ofstream(d / "password.txt") << "密码：s3cret\n";
  }
  void chooseIPA(const std::string& name = "Demo.ipa") {
    fs::path ipa = dir_->path() / name;
    std::ofstream(ipa) << "PK";
    std::lock_guard lock(a->mu);
    a->selectedIPA = ipa.string();
    a->ipaBtnChecked = true;
  }
  void useCerts() {
    std::lock_guard lock(a->mu);
    a->certDirectory = (dir_->path() / "certs").string();
    a->skipSigning = false;
  }
  // Every line the jobs printed while fn ran (the status lines go to standard output too).
  std::vector<std::string> printed(const std::function<void()>& fn) {
    ::testing::internal::CaptureStdout();
    fn();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::unique_ptr<Fake> fake = std::make_unique<Fake>();
  std::shared_ptr<ql::dialogs::Dialogs> dialogs;  // set: the real dialogs layer instead of the fake's
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<g::App> app;
  std::shared_ptr<g::FakeClock> clock;
  std::shared_ptr<App> a;
  JobTimeouts timeouts;
  std::unique_ptr<testing::TempDir> dir_;
  std::string savedLocale_;
  bool programFont_ = false;
};

TEST(MessageToneTest, Rules) {
  struct Case {
    const char* msg;
    Tone want;
  } cases[] = {
      {"(2/3) No cert for 00008101-X", ToneWarning},
      {"(2/3) 设备 X 未找到证书", ToneWarning},
      {"Refresh failed: 获取设备列表失败: EOF", ToneDanger},
      {"刷新设备失败: x", ToneDanger},
      {"Device X install FAILED: y", ToneDanger},
      {"some Error here", ToneDanger},
      {"Refreshing device list...", ToneInfo},
      {"Signing with certificates", ToneInfo},
      {"(1/3) Installing: X", ToneInfo},
      {"正在刷新设备列表...", ToneInfo},
      {"(1/2) 连接设备: X", ToneInfo},
      {"激活中...", ToneInfo},
      {"Found 3 device(s)", ToneSuccess},
      {"刷新完成，找到 3 个设备", ToneSuccess},
      {"Batch install complete", ToneSuccess},
      {"", ToneSuccess},
  };
  for (const Case& c : cases) EXPECT_EQ(messageTone(c.msg), c.want) << c.msg;
}

// At start with no daemon: the welcome sheet, then the refresh's error sheet on top of it; the
// list falls back to its empty state and the refresh button comes back.
TEST_F(AppWindowTest, StartWithoutDaemonStacksWelcomeAndError) {
  for (int lang : {0, 1}) {
    fake->listError = "获取设备列表失败: dial unix /var/run/usbmuxd: connect: no such file or directory";
    start(lang);
    const bool zh = lang == 0;
    EXPECT_EQ(a->Window->Title(), "Quayline v0.1");
    auto sheets = sheetTexts();
    ASSERT_EQ(sheets.size(), 2u);  // the welcome sheet, the refresh's error on top
    EXPECT_FALSE(holds(sheets[0], zh ? "刷新失败" : "Refresh Failed"));
    EXPECT_TRUE(holds(sheets[1], zh ? "刷新失败" : "Refresh Failed"));
    const std::string line = (zh ? "刷新设备失败: " : "Refresh failed: ") + *fake->listError;
    EXPECT_EQ(status(), line);
    EXPECT_EQ(dot(), palette(ToneDanger).accent);
    EXPECT_TRUE(contentHas(zh ? "未检测到设备" : "No devices found"));
    EXPECT_EQ(a->refreshBtn->text, zh ? "刷新设备" : "Refresh");
    EXPECT_FALSE(a->refreshBtn->disabled);
    EXPECT_EQ(a->deviceCount->text, "0");
    EXPECT_EQ(a->deviceCount->tone, ToneNeutral);
    shoot(zh ? "app-start-no-daemon-zh" : "app-start-no-daemon-en");
    a.reset();
    app.reset();
  }
}

// While a refresh waits on a daemon that never answers, the list says it is searching, the refresh
// button is busy and the frame loop keeps painting; the refresh ends with an error at its deadline.
TEST_F(AppWindowTest, StalledDaemonEndsWithErrorWhileTheWindowPaints) {
  fake->listStall = true;
  timeouts.refresh = 1500ms;
  const auto began = std::chrono::steady_clock::now();
  start(0, false);
  pumpUntil([&] { return a->refreshBtn->disabled && status() == "正在刷新设备列表..."; });
  EXPECT_TRUE(contentHas("正在查找设备..."));
  EXPECT_EQ(a->refreshBtn->text, "刷新中...");
  EXPECT_EQ(status(), "正在刷新设备列表...");
  shoot("app-searching-zh");
  int frames = 0;
  auto slowest = std::chrono::steady_clock::duration::zero();
  while (a->jobsRunning() > 0 && std::chrono::steady_clock::now() - began < 10s) {
    canvas().SetDirty();
    const auto t0 = std::chrono::steady_clock::now();
    app->RunPending();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    frames++;
    std::this_thread::sleep_for(10ms);
  }
  settle();
  // Frames went on while the job waited: none of them took as long as the wait itself.
  EXPECT_GE(frames, 5);
  EXPECT_LT(slowest, 1000ms);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(status(), "刷新设备失败: 获取设备列表失败: context deadline exceeded");
  EXPECT_FALSE(a->refreshBtn->disabled);
}

// A daemon that never answers ends every refresh at its deadline; after many of them the threads
// and descriptors are back where they began.
TEST_F(AppWindowTest, ManyStalledRefreshesLeaveNoThreadsBehind) {
  fake->listStall = true;
  timeouts.refresh = 20ms;
  start(1);
  closeSheets();
  const int threads = threadCount();
  const int fds = descriptorCount();
  for (int i = 0; i < 50; i++) {
    a->spawn([](const std::shared_ptr<App>& self) { self->refreshDevices(); });
    settle();
    closeSheets();
  }
  EXPECT_EQ(status(), "Refresh failed: 获取设备列表失败: context deadline exceeded");
  // A job's thread may still be on its way out when the first count is taken: none is left over.
  pumpUntil([&] { return threadCount() <= threads; }, 2s);
  EXPECT_LE(threadCount(), threads);
  EXPECT_LE(descriptorCount(), fds);
  EXPECT_EQ(fake->callsWithoutDeadline, 0);
  EXPECT_EQ(fake->listCalls, 51);
}

TEST_F(AppWindowTest, RefreshShowsRowsAndCount) {
  for (int lang : {0, 1}) {
    fake->devices.clear();
    addDevices(3);
    std::vector<std::string> out = printed([&] { start(lang); });
    const bool zh = lang == 0;
    ASSERT_EQ(a->cards().size(), 3u);
    EXPECT_EQ(a->deviceCount->text, "3");
    EXPECT_EQ(a->deviceCount->tone, ToneInfo);
    EXPECT_EQ(status(), zh ? "刷新完成，找到 3 个设备" : "Found 3 device(s)");
    EXPECT_EQ(dot(), palette(ToneSuccess).accent);
    EXPECT_TRUE(holds(out, zh ? "正在刷新设备列表..." : "Refreshing device list..."));
    EXPECT_TRUE(holds(out, status()));
    for (auto& c : a->cards()) {
      EXPECT_EQ(c->StatusText, zh ? "未激活" : "Inactive");
      EXPECT_EQ(c->InstallStatus, zh ? "待处理" : "Pending");
    }
    closeSheets();
    shoot(zh ? "app-devices-zh" : "app-devices-en");
    a.reset();
    app.reset();
  }
}

// Counts the passes of the layout it wraps.
struct CountingLayout : g::Layout {
  explicit CountingLayout(g::LayoutPtr inner) : inner(std::move(inner)) {}
  g::Size MinSize(const g::Objects& o) override { return inner->MinSize(o); }
  void Arrange(const g::Objects& o, g::Size s) override {
    arranges++;
    inner->Arrange(o, s);
  }
  g::LayoutPtr inner;
  int arranges = 0;
};

// The list is laid out a few times per refresh however many rows it brings: adding the rows one
// by one laid all of them out again for each, which froze the window for seconds at 512 rows.
TEST_F(AppWindowTest, RefreshLaysTheListOutAFewTimesWhateverTheRowCount) {
  for (int lang : {0, 1}) {
    fake = std::make_unique<Fake>();
    addDevices(1);  // rows from the start: no refresh below shows the searching state first
    start(lang);
    closeSheets();
    auto counting = std::make_shared<CountingLayout>(a->deviceList->GetLayout());
    a->deviceList->SetLayout(counting);
    std::map<int, int> passes;
    for (int n : {3, 60}) {
      fake->devices.clear();
      addDevices(n);
      counting->arranges = 0;
      a->spawn([](const std::shared_ptr<App>& self) { self->refreshDevices(); });
      settle();
      ASSERT_EQ(a->cards().size(), static_cast<size_t>(n));
      passes[n] = counting->arranges;
      // Every row in its place, one under the other, in the listing's order.
      const auto& shown = a->deviceList->GetObjects();
      ASSERT_EQ(shown.size(), static_cast<size_t>(n));
      float y = 0;
      for (int i = 0; i < n; i++) {
        EXPECT_EQ(shown[i], a->cards()[i]);
        EXPECT_EQ(shown[i]->GetPosition().y, y) << i;
        EXPECT_GT(shown[i]->GetSize().height, 0) << i;
        y += shown[i]->GetSize().height;
      }
    }
    EXPECT_EQ(passes[60], passes[3]);
    EXPECT_LE(passes[60], 2);
    // Halfway down the list: the rows cut by the list's edges are drawn cut.
    a->scroll->ScrollTo(1800);
    shoot(lang == 0 ? "app-many-rows-zh" : "app-many-rows-en");
    a.reset();
    app.reset();
  }
}

// Install All with certificate signing: one device has no certificate folder, one fails to
// install; every other device finishes, and each failure stays on its own row.
TEST_F(AppWindowTest, InstallAllWithOneDeviceLackingCertAndOneFailing) {
  for (int lang : {0, 1}) {
    const bool zh = lang == 0;
    fake = std::make_unique<Fake>();
    addDevices(4);
    start(lang);
    closeSheets();
    auto rows = a->cards();
    for (int i : {0, 2, 3}) writeCertFolder(rows[i]->Info.UDID);
    fake->failInstall.insert(rows[3]->Info.UDID);
    chooseIPA();
    useCerts();
    fake->holdLists = true;  // the refresh at the end waits, so the rows can be read first
    std::vector<std::string> out = printed([&] {
      a->spawn([](const std::shared_ptr<App>& self) { self->installAll(); });
      pumpUntil([&] { return a->jobsRunning() == 1 && fake->lists() == 2; });
    });
    const std::string u1 = rows[1]->Info.UDID, u0 = rows[0]->Info.UDID;
    EXPECT_EQ(rows[0]->InstallStatus, zh ? "完成" : "Done");
    EXPECT_EQ(rows[1]->InstallStatus, zh ? "无证书" : "No Cert");
    EXPECT_EQ(rows[2]->InstallStatus, zh ? "完成" : "Done");
    EXPECT_EQ(rows[3]->InstallStatus, zh ? "安装失败" : "Install Failed");
    const std::vector<std::string> want = {
        zh ? "开始批量安装 4 个设备..." : "Installing on 4 device(s)...",
        zh ? "(1/4) 连接设备: " + u0 : "(1/4) Connecting: " + u0,
        zh ? "(1/4) 正在签名: " + u0 : "(1/4) Signing: " + u0,
        zh ? "(1/4) 正在安装: " + u0 : "(1/4) Installing: " + u0,
        zh ? "(2/4) 连接设备: " + u1 : "(2/4) Connecting: " + u1,
        zh ? "(2/4) 设备 " + u1 + " 未找到证书" : "(2/4) No cert for " + u1,
    };
    // The batch's own lines (the certificate scan and enrichment print theirs in between).
    std::vector<std::string> statusLines;
    for (auto& l : out)
      if (l.rfind("(", 0) == 0 || l == want[0]) statusLines.push_back(l);
    ASSERT_GE(statusLines.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(statusLines[i], want[i]);
    const std::string closing =
        zh ? "批量安装完成：2 成功，2 失败；首个失败设备 " + u1 + "：未找到设备 " + u1 + " 的证书"
           : "Batch install complete: 2 succeeded, 2 failed; first failure on " + u1 + ": 未找到设备 " + u1 + " 的证书";
    EXPECT_TRUE(holds(out, closing));
    EXPECT_EQ(messageTone(zh ? "(2/4) 设备 " + u1 + " 未找到证书" : "(2/4) No cert for " + u1), ToneWarning);
    EXPECT_TRUE(holds(out, "设备 " + u0 + " tunnel enrichment 失败: 获取 tunnel 信息失败: no tunnel (使用原始连接)"));
    // The signing tool got the device's own files and password; the installer the signed copy.
    auto calls = fake->callList();
    EXPECT_TRUE(holds(calls, "sign " + u0 + " dev.p12 s3cret Demo.ipa"));
    EXPECT_TRUE(holds(calls, "install " + u0 + " " + u0 + ".ipa"));
    EXPECT_FALSE(holds(calls, "install " + u1 + " " + u1 + ".ipa"));
    EXPECT_EQ(fake->callsWithoutDeadline, 0);
    for (auto& r : rows) EXPECT_FALSE(r->activateBtn && r->activateBtn->disabled);
    shoot(zh ? "app-install-all-zh" : "app-install-all-en");
    fake->release();
    settle();
    // The refresh made new rows; they keep the batch's results, and its closing line stays.
    ASSERT_NE(a->cards()[0], rows[0]);
    EXPECT_EQ(a->cards()[0]->InstallStatus, zh ? "完成" : "Done");
    EXPECT_EQ(a->cards()[1]->InstallStatus, zh ? "无证书" : "No Cert");
    EXPECT_EQ(a->cards()[3]->InstallStatus, zh ? "安装失败" : "Install Failed");
    EXPECT_EQ(status(), closing);
    EXPECT_EQ(dot(), palette(ToneDanger).accent);
    a.reset();
    app.reset();
  }
}

// In a batch of 20 one device fails: only its row shows the failure, the other 19 finish.
TEST_F(AppWindowTest, BatchOfTwentyKeepsAFailureOnItsDevice) {
  addDevices(20);
  start(1);
  closeSheets();
  auto rows = a->cards();
  fake->failInstall.insert(rows[7]->Info.UDID);
  chooseIPA();
  {
    std::lock_guard lock(a->mu);
    a->skipSigning = true;
  }
  fake->holdLists = true;
  a->spawn([](const std::shared_ptr<App>& self) { self->installAll(); });
  pumpUntil([&] { return fake->lists() == 2; });
  int done = 0;
  for (size_t i = 0; i < rows.size(); i++) {
    if (i == 7) {
      EXPECT_EQ(rows[i]->InstallStatus, "Install Failed");
    } else {
      done += rows[i]->InstallStatus == "Done";
    }
  }
  EXPECT_EQ(done, 19);
  EXPECT_EQ(status(), "Batch install complete: 19 succeeded, 1 failed; first failure on " + rows[7]->Info.UDID +
                          ": 发送 IPA 文件失败: EOF");
  for (auto& c : fake->callList()) EXPECT_EQ(c.rfind("sign", 0), std::string::npos) << c;
}

// A batch with a failure: the closing line counts the results, names the first failure and
// takes the error tone; the refresh that follows leaves the line and every row's result in place.
// A result goes when the device's next job starts or the device leaves the list.
TEST_F(AppWindowTest, RowsKeepTheirResultsAcrossRefreshes) {
  for (int lang : {0, 1}) {
    SCOPED_TRACE(lang);
    const bool zh = lang == 0;
    fake = std::make_unique<Fake>();
    fake->devices = {makeInfo("UDID-A", "Alpha", true), makeInfo("UDID-B", "Beta", true), makeInfo("UDID-C", "Gamma", true)};
    fake->failInstall.insert("UDID-B");
    start(lang);
    closeSheets();
    chooseIPA();
    {
      std::lock_guard lock(a->mu);
      a->skipSigning = true;
    }
    const auto rows = a->cards();
    const std::string done = zh ? "完成" : "Done", failed = zh ? "安装失败" : "Install Failed";
    const std::string closing = zh ? "批量安装完成：2 成功，1 失败；首个失败设备 UDID-B：发送 IPA 文件失败: EOF"
                                   : "Batch install complete: 2 succeeded, 1 failed; first failure on UDID-B: "
                                     "发送 IPA 文件失败: EOF";
    fake->holdLists = true;
    a->spawn([](const std::shared_ptr<App>& self) { self->installAll(); });
    pumpUntil([&] { return fake->lists() == 2; });
    EXPECT_EQ(status(), closing);
    EXPECT_EQ(dot(), palette(ToneDanger).accent);
    EXPECT_EQ(rows[1]->InstallStatus, failed);
    shoot(zh ? "results-batch-zh-before-refresh" : "results-batch-en-before-refresh");
    fake->release();
    settle();
    auto now = a->cards();
    ASSERT_EQ(now.size(), 3u);
    ASSERT_NE(now[0], rows[0]);
    EXPECT_EQ(now[0]->InstallStatus, done);
    EXPECT_EQ(now[1]->InstallStatus, failed);
    EXPECT_EQ(now[2]->InstallStatus, done);
    ASSERT_TRUE(now[1]->installBadge);
    EXPECT_EQ(now[1]->installBadge->tone, ToneDanger);
    EXPECT_TRUE(contentHas(failed));
    EXPECT_EQ(status(), closing);
    EXPECT_EQ(dot(), palette(ToneDanger).accent);
    shoot(zh ? "results-batch-zh-after-refresh" : "results-batch-en-after-refresh");

    // An activation's result is kept as well; a refresh the operator starts says its own lines.
    a->activateSingleDevice("UDID-A");
    settle();
    a->refreshDevices();
    settle();
    EXPECT_EQ(status(), zh ? "刷新完成，找到 3 个设备" : "Found 3 device(s)");
    EXPECT_EQ(a->cards()[0]->StatusText, zh ? "已激活" : "Activated");
    EXPECT_EQ(a->cards()[0]->InstallStatus, done);

    // The next job on B: its old result goes at once, so a refresh during the job shows the row
    // pending; the job's result reaches the row that refresh made.
    fake->failInstall.clear();
    fake->installTime = 300ms;
    a->installSingleDevice("UDID-B");
    pumpUntil([&] {
      auto calls = fake->callList();
      return std::count(calls.begin(), calls.end(), "install UDID-B Demo.ipa") == 2;
    });
    a->refreshDevices();
    app->RunPending();
    auto mid = a->cards()[1];
    EXPECT_EQ(mid->InstallStatus, zh ? "待处理" : "Pending");
    settle();
    EXPECT_EQ(mid->InstallStatus, done);
    EXPECT_EQ(a->cards()[1]->InstallStatus, done);

    // C leaves the list and comes back: its result went with it.
    fake->devices.pop_back();
    a->refreshDevices();
    settle();
    fake->devices.push_back(makeInfo("UDID-C", "Gamma", true));
    a->refreshDevices();
    settle();
    EXPECT_EQ(a->cards()[2]->InstallStatus, zh ? "待处理" : "Pending");

    // A result kept over a language switch comes back in the new language.
    a->langBtn->OnTapped();
    app->RunPending();
    a->refreshDevices();
    settle();
    EXPECT_EQ(a->cards()[0]->InstallStatus, zh ? "Done" : "完成");
    EXPECT_EQ(a->cards()[0]->StatusText, zh ? "Activated" : "已激活");
    a.reset();
    app.reset();
    globalLang.store(0);
  }
}

// The closing line's tone comes from its counts, whatever words they hold: no failure is a success
// ("0 失败" / "0 failed" included), an uninstall that found the app on no device a warning.
TEST_F(AppWindowTest, BatchClosingLineToneFollowsItsCounts) {
  for (int lang : {0, 1}) {
    SCOPED_TRACE(lang);
    const bool zh = lang == 0;
    fake = std::make_unique<Fake>();
    fake->devices = {makeInfo("UDID-A", "Alpha", true), makeInfo("UDID-B", "Beta", true)};
    fake->lacksApp = {"UDID-A", "UDID-B"};
    start(lang);
    closeSheets();
    chooseIPA();
    {
      std::lock_guard lock(a->mu);
      a->skipSigning = true;
    }
    a->spawn([](const std::shared_ptr<App>& self) { self->installAll(); });
    settle();
    EXPECT_EQ(status(), zh ? "批量安装完成：2 成功，0 失败" : "Batch install complete: 2 succeeded, 0 failed");
    EXPECT_EQ(dot(), palette(ToneSuccess).accent);
    a->spawn([](const std::shared_ptr<App>& self) { self->activateAll(); });
    settle();
    EXPECT_EQ(status(), zh ? "批量激活完成：2 成功，0 失败" : "Batch activation complete: 2 succeeded, 0 failed");
    EXPECT_EQ(dot(), palette(ToneSuccess).accent);
    a->spawn([](const std::shared_ptr<App>& self) { self->doUninstallAll("com.example.typo"); });
    settle();
    EXPECT_EQ(status(), zh ? "批量卸载完成：0 成功，0 失败，2 未安装"
                           : "Batch uninstall complete: 0 succeeded, 0 failed, 2 not installed");
    EXPECT_EQ(dot(), palette(ToneWarning).accent);
    EXPECT_EQ(a->statusTone, ToneWarning);  // the tone of the sheet a tap on the line opens
    EXPECT_EQ(a->cards()[0]->InstallStatus, zh ? "未安装" : "Not installed");
    shoot(zh ? "results-uninstall-absent-zh" : "results-uninstall-absent-en");
    a.reset();
    app.reset();
  }
}

TEST_F(AppWindowTest, SingleInstallWithResigningThenRefresh) {
  for (int lang : {0, 1}) {
    const bool zh = lang == 0;
    fake = std::make_unique<Fake>();
    addDevices(2);
    start(lang);
    closeSheets();
    const std::string udid = a->cards()[1]->Info.UDID;
    writeCertFolder(udid);
    chooseIPA();
    useCerts();
    fake->holdLists = true;
    std::vector<std::string> out = printed([&] {
      a->installSingleDevice(udid);
      pumpUntil([&] { return fake->lists() == 2; });
    });
    auto row = a->cards()[1];
    EXPECT_EQ(row->InstallStatus, zh ? "完成" : "Done");
    EXPECT_FALSE(row->installBtn && row->installBtn->disabled);
    std::vector<std::string> want = {
        zh ? "正在为设备 " + udid + " 签名IPA..." : "Signing IPA for device " + udid + "...",
        zh ? "正在为设备 " + udid + " 安装IPA..." : "Installing IPA for device " + udid + "...",
        zh ? "设备 " + udid + " 安装成功" : "Device " + udid + " installed successfully",
    };
    for (auto& w : want) {
      EXPECT_TRUE(holds(out, w)) << w;
      EXPECT_EQ(messageTone(w), w == want.back() ? ToneSuccess : ToneInfo) << w;
    }
    auto calls = fake->callList();
    EXPECT_TRUE(holds(calls, "sign " + udid + " dev.p12 s3cret Demo.ipa"));
    EXPECT_TRUE(holds(calls, "install " + udid + " " + udid + ".ipa"));
    fake->release();
    settle();
    // The refresh that follows keeps the row's result and leaves the install's line in the bar.
    EXPECT_EQ(a->cards()[1]->InstallStatus, zh ? "完成" : "Done");
    EXPECT_EQ(a->cards()[0]->InstallStatus, zh ? "待处理" : "Pending");
    EXPECT_EQ(status(), want.back());
    a.reset();
    app.reset();
  }
}

// The operator presses a row's install button while a refresh rebuilds the rows and releases it
// after: the install runs on that row's device.
TEST_F(AppWindowTest, InstallPressedWhileARefreshRebuildsTheRows) {
  addDevices(3);
  start(0);
  closeSheets();
  const auto row = a->cards()[2];
  const std::string udid = row->Info.UDID;
  writeCertFolder(udid);
  chooseIPA();
  useCerts();
  const std::optional<g::Position> at = canvas().AbsolutePosition(row->installBtn);
  ASSERT_TRUE(at);
  const g::Size size = row->installBtn->GetSize();
  const g::Position p{at->x + size.width / 2, at->y + size.height / 2};
  hl::MouseMove(canvas(), p);
  canvas().PointerPressed(p, g::MouseButton::Primary);
  a->refreshBtn->OnTapped();  // as the refresh that ends a batch
  settle();
  ASSERT_NE(a->cards()[2], row);
  ASSERT_EQ(a->cards()[2]->Info.UDID, udid);
  canvas().PointerReleased(p, g::MouseButton::Primary);
  settle();
  EXPECT_TRUE(holds(fake->callList(), "install " + udid + " " + udid + ".ipa"));
}

// The single install's preconditions are sheets on the UI thread and start nothing; a signing
// failure ends on the row with the tool's reason in the status line.
TEST_F(AppWindowTest, SingleInstallPreconditionsAndSignFailure) {
  addDevices(1);
  start(0);
  closeSheets();
  const std::string udid = a->cards()[0]->Info.UDID;
  a->installSingleDevice(udid);
  app->RunPending();
  auto sheets = sheetTexts();
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_TRUE(holds(sheets[0], "请先选择IPA文件"));
  closeSheets();
  chooseIPA();
  a->installSingleDevice(udid);
  app->RunPending();
  sheets = sheetTexts();
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_TRUE(holds(sheets[0], "请先在「签名设置」里选择证书目录"));
  closeSheets();
  useCerts();
  a->installSingleDevice(udid);
  app->RunPending();
  sheets = sheetTexts();
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_TRUE(holds(sheets[0], "证书错误"));
  EXPECT_TRUE(saysInLines(sheets[0], "未找到设备 " + udid + " 的证书"));
  closeSheets();
  EXPECT_EQ(a->jobsRunning(), 0);
  writeCertFolder(udid);
  fake->failSign.insert(udid);
  a->installSingleDevice(udid);
  settle();
  EXPECT_EQ(a->cards()[0]->InstallStatus, "签名失败");
  EXPECT_EQ(status(), "设备 " + udid + " 签名失败: 找不到 zsign: " + cfg->ZsignPath);
  EXPECT_EQ(dot(), palette(ToneDanger).accent);
  EXPECT_EQ(fake->listCalls, 1);  // no refresh after a failure
}

// Two jobs on one device never sign or install it at the same time.
TEST_F(AppWindowTest, JobsOnOneDeviceSerialise) {
  addDevices(2);
  start(1);
  closeSheets();
  auto rows = a->cards();
  for (auto& r : rows) writeCertFolder(r->Info.UDID);
  chooseIPA();
  useCerts();
  fake->installTime = 30ms;
  a->installSingleDevice(rows[0]->Info.UDID);
  a->spawn([](const std::shared_ptr<App>& self) { self->installAll(); });
  a->installSingleDevice(rows[0]->Info.UDID);
  settle();
  EXPECT_EQ(fake->maxBusyPerDevice, 1);
  int installs = 0;
  for (auto& c : fake->callList()) installs += c.rfind("install " + rows[0]->Info.UDID, 0) == 0;
  EXPECT_EQ(installs, 3);
}

TEST_F(AppWindowTest, ActivationSingleAndAll) {
  for (int lang : {0, 1}) {
    const bool zh = lang == 0;
    fake = std::make_unique<Fake>();
    fake->devices = {makeInfo("UDID-A", "Alpha", true), makeInfo("UDID-B", "Beta", false), makeInfo("UDID-C", "Gamma", true)};
    fake->failActivate.insert("UDID-C");
    start(lang);
    closeSheets();
    auto rows = a->cards();
    // No WebDriverAgent: a warning, the row untouched.
    a->activateSingleDevice("UDID-B");
    app->RunPending();
    auto sheets = sheetTexts();
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_TRUE(holds(sheets[0], zh ? "该设备未安装WDA，无法激活" : "WDA not installed on this device"));
    EXPECT_EQ(rows[1]->StatusText, zh ? "未激活" : "Inactive");
    closeSheets();
    a->activateSingleDevice("UDID-A");
    settle();
    EXPECT_EQ(rows[0]->StatusText, zh ? "已激活" : "Activated");
    EXPECT_EQ(status(), zh ? "设备 UDID-A 激活成功" : "Device UDID-A activated");
    EXPECT_TRUE(holds(fake->callList(), "activate UDID-A images 2"));
    a->activateSingleDevice("UDID-C");
    settle();
    EXPECT_EQ(rows[2]->StatusText, zh ? "激活失败" : "Failed");
    EXPECT_EQ(status(), (zh ? "设备 UDID-C 激活失败: " : "Device UDID-C activation failed: ") +
                            std::string("设备 UDID-C 在 2 次尝试后仍然激活失败: 超时"));
    EXPECT_EQ(dot(), palette(ToneDanger).accent);
    std::vector<std::string> out = printed([&] {
      a->spawn([](const std::shared_ptr<App>& self) { self->activateAll(); });
      settle();
    });
    EXPECT_TRUE(holds(out, zh ? "开始批量激活 2 个设备..." : "Activating 2 device(s)..."));
    EXPECT_TRUE(holds(out, zh ? "正在激活 (1/2): UDID-A" : "Activating (1/2): UDID-A"));
    EXPECT_TRUE(holds(out, zh ? "正在激活 (2/2): UDID-C" : "Activating (2/2): UDID-C"));
    EXPECT_EQ(status(), zh ? "批量激活完成：1 成功，1 失败；首个失败设备 UDID-C：设备 UDID-C 在 2 次尝试后仍然激活失败: 超时"
                           : "Batch activation complete: 1 succeeded, 1 failed; first failure on UDID-C: "
                             "设备 UDID-C 在 2 次尝试后仍然激活失败: 超时");
    EXPECT_EQ(dot(), palette(ToneDanger).accent);
    EXPECT_EQ(rows[0]->StatusText, zh ? "已激活" : "Activated");
    EXPECT_EQ(rows[1]->StatusText, zh ? "未激活" : "Inactive");
    EXPECT_EQ(rows[2]->StatusText, zh ? "激活失败" : "Failed");
    EXPECT_EQ(fake->listCalls, 1);  // activation never refreshes
    shoot(zh ? "app-activated-zh" : "app-activated-en");
    a.reset();
    app.reset();
  }
}

TEST_F(AppWindowTest, BatchPreconditions) {
  fake->devices = {makeInfo("UDID-B", "Beta", false)};
  start(1);
  closeSheets();
  a->activateAll();
  app->RunPending();
  auto sheets = sheetTexts();
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_TRUE(holds(sheets[0], "No devices with WDA installed"));
  EXPECT_FALSE(a->cards()[0]->activateBtn && a->cards()[0]->activateBtn->disabled);
  closeSheets();
  a->installAll();
  app->RunPending();
  ASSERT_EQ(sheetTexts().size(), 1u);
  EXPECT_TRUE(holds(sheetTexts()[0], "Please select an IPA file first"));
  closeSheets();
  // An IPA, signing skipped, no rows: the info sheet.
  fake->devices.clear();
  a->refreshDevices();
  settle();
  closeSheets();
  chooseIPA();
  {
    std::lock_guard lock(a->mu);
    a->skipSigning = true;
  }
  a->installAll();
  app->RunPending();
  ASSERT_EQ(sheetTexts().size(), 1u);
  EXPECT_TRUE(holds(sheetTexts()[0], "No connected devices"));
  EXPECT_EQ(a->Window->GetCanvas().Overlays().List().size(), 1u);
}

// The uninstall sheet: the confirm button follows the entry, Return submits, the batch reports per
// device and names the bundle identifier first in English.
TEST_F(AppWindowTest, UninstallAllThroughTheSheet) {
  for (int lang : {0, 1}) {
    const bool zh = lang == 0;
    fake = std::make_unique<Fake>();
    fake->devices = {makeInfo("UDID-A", "Alpha", true), makeInfo("UDID-B", "Beta", false),
                     makeInfo("UDID-C", "Gamma", true), makeInfo("UDID-D", "Delta", true)};
    fake->failUninstall.insert("UDID-B");
    fake->lacksApp.insert("UDID-D");
    start(lang);
    closeSheets();
    auto rows = a->cards();
    a->uninstallAll();
    app->RunPending();
    hl::Advance(*app, 200ms);
    auto sheets = sheetTexts();
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_TRUE(holds(sheets[0], zh ? "从所有已连接的设备上卸载同一个应用。" : "Removes one app from every connected device."));
    shoot(zh ? "app-uninstall-sheet-zh" : "app-uninstall-sheet-en");
    auto focused = std::dynamic_pointer_cast<g::Entry>(canvas().Focused());
    ASSERT_TRUE(focused);
    hl::Type(canvas(), "   ");
    hl::Key(canvas(), "Return");
    app->RunPending();
    EXPECT_EQ(canvas().Overlays().List().size(), 1u);  // blanks only: nothing happens
    EXPECT_EQ(a->jobsRunning(), 0);
    hl::Type(canvas(), "com.example.app ");
    fake->holdLists = true;
    std::vector<std::string> out = printed([&] {
      hl::Key(canvas(), "Return");
      pumpUntil([&] { return fake->lists() == 2; });
    });
    EXPECT_EQ(canvas().Overlays().List().size(), 0u);
    EXPECT_TRUE(holds(out, zh ? "开始批量卸载 4 个设备的应用: com.example.app"
                              : "Uninstalling com.example.app from 4 device(s)..."));
    EXPECT_TRUE(holds(out, zh ? "(2/4) 正在卸载: UDID-B" : "(2/4) Uninstalling: UDID-B"));
    // The cause's first line only.
    EXPECT_EQ(status(), zh ? "批量卸载完成：2 成功，1 失败，1 未安装；首个失败设备 UDID-B：连接 installationproxy 失败: "
                             "Could not start service"
                           : "Batch uninstall complete: 2 succeeded, 1 failed, 1 not installed; first failure on UDID-B: "
                             "连接 installationproxy 失败: Could not start service");
    EXPECT_EQ(dot(), palette(ToneDanger).accent);
    EXPECT_EQ(rows[0]->InstallStatus, zh ? "卸载成功" : "Uninstalled");
    EXPECT_EQ(rows[1]->InstallStatus, zh ? "卸载失败" : "Failed");
    EXPECT_EQ(rows[2]->InstallStatus, zh ? "卸载成功" : "Uninstalled");
    EXPECT_EQ(rows[3]->InstallStatus, zh ? "未安装" : "Not installed");
    EXPECT_EQ(rows[3]->installBadge->tone, ToneWarning);
    EXPECT_TRUE(holds(fake->callList(), "uninstall UDID-C com.example.app"));
    fake->release();
    settle();
    EXPECT_EQ(a->cards()[3]->InstallStatus, zh ? "未安装" : "Not installed");
    a.reset();
    app.reset();
  }
}

// A device without a tunnel (below iOS 17, or its tunnel not up yet) goes over USB without a word
// on the console, and the log says so at debug level; any other enrichment failure is printed.
TEST_F(AppWindowTest, ADeviceWithoutATunnelIsNoEnrichmentFailure) {
  fake->devices = {makeInfo("UDID-A", "Alpha", true), makeInfo("UDID-B", "Beta", true)};
  fake->tunnelless.insert("UDID-A");
  start(0);
  closeSheets();
  struct DebugLog {
    DebugLog() { ql::log::structured::SetLevel(ql::log::Level::kDebug); }
    ~DebugLog() { ql::log::structured::SetLevel(ql::log::Level::kInfo); }
  } debug;
  ql::log::Capture log(ql::log::Sink::kLine);
  std::vector<std::string> out = printed([&] {
    a->spawn([](const std::shared_ptr<App>& self) { self->doUninstallAll("com.example.app"); });
    settle();
  });
  EXPECT_TRUE(holds(fake->callList(), "uninstall UDID-A com.example.app"));
  std::vector<std::string> enrichment;
  for (const auto& l : out)
    if (l.find("tunnel enrichment") != std::string::npos) enrichment.push_back(l);
  EXPECT_EQ(enrichment, std::vector<std::string>{
                            "设备 UDID-B tunnel enrichment 失败: 获取 tunnel 信息失败: no tunnel (使用原始连接)"});
  std::vector<std::string> noTunnel;
  for (const auto& w : log.Writes())
    if (w.find("no tunnel") != std::string::npos) noTunnel.push_back(w.substr(20));  // after the time
  EXPECT_EQ(noTunnel, std::vector<std::string>{"DEBUG no tunnel for this device udid=UDID-A\n"});
}

TEST_F(AppWindowTest, UninstallConfirmButtonFollowsTheEntry) {
  fake->devices = {makeInfo("UDID-A", "Alpha", true)};
  start(0);
  closeSheets();
  a->uninstallAll();
  app->RunPending();
  std::shared_ptr<Button> confirm;
  for (auto& o : canvas().Overlays().List())
    for (const json& n : hl::Flatten(hl::DumpObject(*o))) (void)n;
  // Find the button by walking the scene.
  std::function<void(const g::ObjectPtr&)> walk = [&](const g::ObjectPtr& o) {
    if (auto b = std::dynamic_pointer_cast<Button>(o); b && b->text == "卸载") confirm = b;
    for (auto& c : o->Children()) walk(c);
  };
  walk(canvas().Overlays().Top());
  ASSERT_TRUE(confirm);
  EXPECT_TRUE(confirm->disabled);
  hl::Type(canvas(), " \t ");
  EXPECT_TRUE(confirm->disabled);
  hl::Type(canvas(), "x");
  EXPECT_FALSE(confirm->disabled);
  hl::Key(canvas(), "BackSpace");
  EXPECT_TRUE(confirm->disabled);
  hl::Key(canvas(), "Escape");
  app->RunPending();
  EXPECT_EQ(canvas().Overlays().List().size(), 0u);
}

TEST_F(AppWindowTest, ExportUDIDs) {
  start(1);  // no devices
  closeSheets();
  a->exportUDIDs();
  app->RunPending();
  ASSERT_EQ(sheetTexts().size(), 1u);
  EXPECT_TRUE(holds(sheetTexts()[0], "No connected devices"));
  EXPECT_TRUE(fake->dialogs.empty());
  closeSheets();
  fake->devices = {makeInfo("UDID-A", "Alpha", true), makeInfo("UDID-B", "Beta", false)};
  a->refreshDevices();
  settle();
  // A name a shell would read differently is used as given.
  const fs::path target = dir_->path() / "my list; $(touch pwned) 'x'.txt";
  std::ofstream(target) << "old content that is longer than the new one\n";
  fake->savePath = target.string();
  a->exportUDIDs();
  app->RunPending();
  ASSERT_EQ(fake->dialogs.size(), 1u);
  EXPECT_EQ(fake->dialogs[0].title, "Save UDID List");
  EXPECT_EQ(fake->dialogs[0].proposedName, "udids.txt");
  EXPECT_EQ(fake->dialogs[0].pattern, "*.txt");
  std::ifstream in(target);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "UDID-A\nUDID-B\n");
  EXPECT_EQ((fs::status(target).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_FALSE(fs::exists(dir_->path() / "pwned"));
  int files = 0;
  for (auto& e : fs::directory_iterator(dir_->path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);  // no temporary file left beside it
  ASSERT_EQ(sheetTexts().size(), 1u);
  EXPECT_TRUE(holds(sheetTexts()[0], "Exported"));
  EXPECT_TRUE(saysInLines(sheetTexts()[0], "Exported 2 UDID(s) to:" + target.string()));
  closeSheets();
  // A folder that cannot be written: the error sheet.
  fake->savePath = (dir_->path() / "missing" / "u.txt").string();
  a->exportUDIDs();
  app->RunPending();
  ASSERT_EQ(sheetTexts().size(), 1u);
  EXPECT_TRUE(holds(sheetTexts()[0], "Export Failed"));
  closeSheets();
  // Cancelled: nothing.
  fake->savePath.reset();
  a->exportUDIDs();
  app->RunPending();
  EXPECT_TRUE(sheetTexts().empty());
}

// The three toolbar dialogs through the real dialogs layer and a stand-in zenity: a cancel (exit 1)
// shows nothing; a dialog that cannot start (exit 255 with zenity's locale complaint, or no
// program at all) shows an error sheet and writes a log line, both carrying the reason.
TEST_F(AppWindowTest, FileDialogThatCannotStartSaysWhy) {
  const fs::path program = dir_->path() / "zenity";
  auto standIn = [&](const std::string& body) {
    std::ofstream(program, std::ios::trunc) << "#!/bin/sh\n" << body;
    fs::permissions(program, fs::perms::owner_all);
  };
  const std::string reason = "Locale not supported by C library.";
  for (int lang : {0, 1}) {
    SCOPED_TRACE(lang);
    const bool zh = lang == 0;
    dialogs = ql::dialogs::NewZenityDialogs(program.string());
    fake->devices = {makeInfo("UDID-A", "Alpha", true)};
    start(lang);
    closeSheets();
    // Each action, and whether it answered that a folder was chosen.
    const std::vector<std::pair<const char*, std::function<void()>>> actions = {
        {"ipa", [&] { a->selectIPAFile(); }},
        {"cert", [&] { EXPECT_FALSE(a->pickCertDirectory()); }},
        {"export", [&] { a->exportUDIDs(); }},
    };
    standIn("exit 1\n");
    for (auto& [name, act] : actions) {
      SCOPED_TRACE(name);
      ql::log::Capture lines(ql::log::Sink::kLine);
      act();
      app->RunPending();
      EXPECT_TRUE(sheetTexts().empty());
      EXPECT_TRUE(lines.Writes().empty());
    }
    standIn("echo '" + reason + "' >&2\nexit 255\n");
    for (auto& [name, act] : actions) {
      SCOPED_TRACE(name);
      ql::log::Capture lines(ql::log::Sink::kLine);
      act();
      app->RunPending();
      ASSERT_EQ(sheetTexts().size(), 1u);
      EXPECT_TRUE(holds(sheetTexts()[0], zh ? "无法打开文件对话框" : "File Dialog Failed"));
      EXPECT_TRUE(saysInLines(sheetTexts()[0], (zh ? "文件对话框无法打开：" : "The file dialog could not be opened:") +
                                                   std::string("file dialog: zenity: exit status 255: ") + reason));
      ASSERT_EQ(lines.Writes().size(), 1u);
      EXPECT_NE(lines.Writes()[0].find("文件对话框无法打开: file dialog: zenity: exit status 255: " + reason),
                std::string::npos)
          << lines.Writes()[0];
      if (std::string(name) == "ipa") shoot(std::string("file_dialog_failed_") + (zh ? "zh" : "en"));
      closeSheets();
    }
    EXPECT_TRUE(a->selectedIPAValue().empty());
    EXPECT_TRUE(a->certDirectoryValue().empty());
    fs::remove(program);
    {
      ql::log::Capture lines(ql::log::Sink::kLine);
      a->selectIPAFile();
      app->RunPending();
      ASSERT_EQ(sheetTexts().size(), 1u);
      EXPECT_TRUE(saysInLines(sheetTexts()[0], "file dialog: start " + program.string() + ": No such file or directory"));
      EXPECT_EQ(lines.Writes().size(), 1u);
      closeSheets();
    }
    a.reset();
    app.reset();
  }
}

TEST_F(AppWindowTest, SelectIPAAndCertFolder) {
  start(0);
  closeSheets();
  const std::string name = "VeryLongApplicationNameForTests.ipa";  // 35 characters
  fs::path ipa = dir_->path() / "builds" / name;
  fs::create_directories(ipa.parent_path());
  std::ofstream(ipa) << "PK";
  fake->openPath = ipa.string();
  a->selectIPAFile();
  app->RunPending();
  EXPECT_EQ(a->selectedIPAValue(), ipa.string());
  EXPECT_EQ(a->ipaBtn->text, shortenMiddle(name, 24));
  EXPECT_EQ(a->ipaBtn->text, "VeryLongApplicat…sts.ipa");
  EXPECT_EQ(a->ipaBtn->glyph, &glyphCheckCircle);
  EXPECT_EQ(status(), "IPA: " + name);
  ASSERT_EQ(sheetTexts().size(), 1u);
  EXPECT_TRUE(holds(sheetTexts()[0], "IPA已选择"));
  EXPECT_TRUE(saysInLines(sheetTexts()[0], "已选择IPA文件：" + name));
  EXPECT_EQ(cfg->LoadSettings().IPADirectory, ipa.parent_path().string());
  closeSheets();
  // Cancelling later keeps the IPA; the next dialog starts in its folder.
  fake->openPath.reset();
  a->selectIPAFile();
  app->RunPending();
  EXPECT_EQ(a->selectedIPAValue(), ipa.string());
  EXPECT_EQ(fake->dialogs.back().startDir, ipa.parent_path().string());
  EXPECT_EQ(fake->dialogs.back().pattern, "*.ipa");
  // A folder with two complete device folders.
  writeCertFolder("UDID-A");
  writeCertFolder("UDID-B");
  fake->folderPath = (dir_->path() / "certs").string();
  {
    std::lock_guard lock(a->mu);
    a->skipSigning = true;
  }
  EXPECT_TRUE(a->pickCertDirectory());
  app->RunPending();
  EXPECT_EQ(a->certCountValue(), 2);
  EXPECT_FALSE(a->skipSigningValue());
  EXPECT_EQ(a->certBtn->text, "签名设置");
  EXPECT_EQ(a->certBtn->glyph, &glyphCheckCircle);
  EXPECT_EQ(status(), "证书目录: " + *fake->folderPath + " (2 个设备)");
  config::Settings s = cfg->LoadSettings();
  EXPECT_EQ(s.CertDirectory, *fake->folderPath);
  EXPECT_FALSE(s.SkipSigning);
  fake->folderPath.reset();
  EXPECT_FALSE(a->pickCertDirectory());
  // Switching the mode saves it and relabels the button; the same mode again does nothing.
  a->setSkipSigning(true);
  app->RunPending();
  EXPECT_EQ(a->certBtn->text, "越狱免签");
  EXPECT_EQ(a->certBtn->glyph, &glyphLockOpen);
  EXPECT_EQ(status(), "已切换为越狱设备免签名安装");
  EXPECT_TRUE(cfg->LoadSettings().SkipSigning);
  a->setSkipSigning(true);
  app->RunPending();
  EXPECT_EQ(status(), "已切换为越狱设备免签名安装");
  a->setSkipSigning(false);
  app->RunPending();
  EXPECT_EQ(status(), "已切换为证书签名");
  EXPECT_EQ(messageTone(status()), ToneSuccess);
  EXPECT_EQ(messageTone("Signing with certificates"), ToneInfo);
}

// Settings from an earlier run: a folder that is gone shows the error glyph; skipSigning shows the
// jailbroken label.
TEST_F(AppWindowTest, SettingsDecideTheCertButtonAtStart) {
  config::Settings s;
  s.CertDirectory = (dir_->path() / "gone").string();
  ASSERT_TRUE(cfg->SaveSettings(s).has_value());
  start(1);
  EXPECT_EQ(a->certBtn->text, "Cert");
  EXPECT_EQ(a->certBtn->glyph, &glyphError);
  EXPECT_EQ(a->certBtn->glyphTint, ColorDanger);
  a.reset();
  app.reset();
  s.SkipSigning = true;
  ASSERT_TRUE(cfg->SaveSettings(s).has_value());
  start(1);
  EXPECT_EQ(a->certBtn->text, "Jailbroken");
}

// The language button re-applies every registered text, the rows' statuses and the empty state;
// the status line keeps its language.
TEST_F(AppWindowTest, LanguageSwitch) {
  start(0);
  closeSheets();
  EXPECT_TRUE(contentHas("未检测到设备"));
  EXPECT_EQ(a->langBtn->text, "EN");
  a->langBtn->OnTapped();
  app->RunPending();
  EXPECT_EQ(globalLang.load(), 1);
  EXPECT_TRUE(contentHas("No devices found"));
  EXPECT_TRUE(contentHas("Devices"));
  EXPECT_TRUE(contentHas("Activation"));
  EXPECT_EQ(a->langBtn->text, "中");
  EXPECT_EQ(a->refreshBtn->text, "Refresh");
  EXPECT_EQ(a->ipaBtn->text, "Select IPA");
  EXPECT_EQ(status(), "刷新完成，找到 0 个设备");
  shoot("app-empty-en");

  fake->devices = {makeInfo("UDID-A", "Alpha", true), makeInfo("UDID-B", "Beta", true)};
  fake->failActivate.insert("UDID-B");
  a->refreshDevices();
  settle();
  a->activateSingleDevice("UDID-A");
  settle();
  a->activateSingleDevice("UDID-B");
  settle();
  auto rows = a->cards();
  EXPECT_EQ(rows[0]->StatusText, "Activated");
  a->langBtn->OnTapped();
  app->RunPending();
  EXPECT_EQ(rows[0]->StatusText, "已激活");
  EXPECT_EQ(rows[1]->StatusText, "激活失败");
  EXPECT_EQ(rows[0]->InstallStatus, "待处理");
  EXPECT_TRUE(contentHas("设备列表"));
  EXPECT_EQ(status(), "Device UDID-B activation failed: 设备 UDID-B 在 2 次尝试后仍然激活失败: 超时");
  shoot("app-switched-zh");
}

// The refresh button is as wide as its longest label in the current language, so the toolbar
// buttons to its right stay where they are while a refresh runs, in both languages and after a
// switch between them.
TEST_F(AppWindowTest, ToolbarStaysPutWhileRefreshing) {
  if (!useProgramFont()) GTEST_SKIP() << "no font for Chinese";
  fake->holdLists = true;  // every refresh after the first waits until released
  start(0);
  closeSheets();
  auto xs = [&] {
    std::vector<float> out;
    const g::Objects& items = a->toolbar->Children();
    for (std::size_t i = 1; i < items.size(); i++) out.push_back(canvas().AbsolutePosition(items[i])->x);
    return out;
  };
  for (bool zh : {true, false}) {
    if (!zh) {
      a->langBtn->OnTapped();
      app->RunPending();
    }
    const std::string idle = zh ? "刷新设备" : "Refresh", busy = zh ? "刷新中..." : "Refreshing...";
    ASSERT_EQ(a->refreshBtn->text, idle);
    const std::vector<float> before = xs();
    // Icon 16, gap 6, the longer label, padding 2 x 14.
    EXPECT_NEAR(a->refreshBtn->GetSize().width, 16 + 6 + std::max(g::MeasureText(idle, 13).width,
                                                                  g::MeasureText(busy, 13).width) + 28, 0.01);
    a->refreshBtn->OnTapped();
    pumpUntil([&] { return a->refreshBtn->text == busy; });
    const std::vector<float> during = xs();
    fake->release();
    settle();
    fake->holdLists = true;
    ASSERT_EQ(a->refreshBtn->text, idle);
    const std::vector<float> after = xs();
    ASSERT_EQ(before.size(), 9u);
    for (std::size_t i = 0; i < before.size(); i++) {
      EXPECT_NEAR(during[i], before[i], 1) << idle << ": toolbar item " << i + 2;
      EXPECT_NEAR(after[i], before[i], 1) << idle << ": toolbar item " << i + 2;
    }
  }
}

// Where the program shortens a text (the IPA button's name, the status bar's line) the mark is
// three dots on the baseline, although the Chinese font, which draws it mid-line, comes first.
TEST_F(AppWindowTest, ShortenedTextsEndInDotsOnTheBaseline) {
  if (!useProgramFont()) GTEST_SKIP() << "no font for Chinese";
  for (int lang : {0, 1}) {
    const bool zh = lang == 0;
    start(lang);
    closeSheets();
    chooseIPA("QuayDemo-e2e-build-2026-12.ipa");
    a->updateIPABtn();
    a->setStatus((zh ? "设备 00008110-001A2B3C4D5E6F00 安装失败: 发送 IPA 文件失败: "
                     : "Device 00008110-001A2B3C4D5E6F00 install failed: 发送 IPA 文件失败: ") +
                 std::string(400, 'x'));
    app->RunPending();
    hl::Advance(*app, 50ms);
    ASSERT_EQ(a->ipaBtn->text, "QuayDemo-e2e-bui…-12.ipa");
    ASSERT_TRUE(a->statusText->cut);
    const hl::Frame f = hl::Render(canvas());
    for (const std::shared_ptr<g::Text>& t : {a->ipaBtn->label, a->statusText->text}) {
      const std::size_t at = t->text.find("…");
      ASSERT_NE(at, std::string::npos) << t->text;
      const g::Position p = *canvas().AbsolutePosition(t);
      const g::Size line = g::MeasureText(t->text, t->textSize);
      // Painted centred in its box, from its left edge.
      const float top = p.y + (t->GetSize().height - line.height) / 2;
      const float baseline = top + g::TextAscent(t->textSize);
      const int x0 = static_cast<int>(std::ceil(p.x + g::MeasureText(t->text.substr(0, at), t->textSize).width));
      const int x1 = static_cast<int>(std::floor(p.x + g::MeasureText(t->text.substr(0, at + 3), t->textSize).width));
      const Color bg = f.Pixel(x0, static_cast<int>(top) - 1);
      int inkTop = f.Height(), inkBottom = -1;
      for (int x = x0; x < x1; x++) {
        for (int y = static_cast<int>(top); y < static_cast<int>(top + line.height); y++) {
          const Color c = f.Pixel(x, y);
          if (std::abs(c.r - bg.r) + std::abs(c.g - bg.g) + std::abs(c.b - bg.b) < 60) continue;
          inkTop = std::min(inkTop, y);
          inkBottom = std::max(inkBottom, y);
        }
      }
      ASSERT_GE(inkBottom, 0) << t->text << ": no ink where the mark is";
      EXPECT_GE(inkTop, baseline - t->textSize * 0.3) << t->text;
      EXPECT_LE(inkBottom, baseline + 1) << t->text;
      EXPECT_GE(inkBottom, baseline - 2) << t->text;
    }
    shoot(zh ? "app-shortened-zh" : "app-shortened-en");
    a.reset();
    app.reset();
  }
}

// Copying a UDID puts it on the clipboard and says so.
TEST_F(AppWindowTest, CopyCallback) {
  fake->devices = {makeInfo("00008101-001A2B3C4D5E6F70", "Alpha", true)};
  start(1);
  closeSheets();
  a->cards()[0]->copyUDID();
  app->RunPending();
  EXPECT_EQ(a->Window->GetClipboard().Content(), "00008101-001A2B3C4D5E6F70");
  EXPECT_EQ(status(), "Copied UDID: 00008101-001A2B3C4D5E6F70");
}

}  // namespace
}  // namespace ui

namespace ui {
namespace {

// A status line too long for the bar is cut; tapping it shows the whole line in a sheet with the
// line's tone.
TEST_F(AppWindowTest, LongStatusLineOpensInASheet) {
  start(1);
  closeSheets();
  const std::string line = "Device 00008110-000000000000A1B2 install failed: 发送 IPA 文件失败: " + std::string(300, 'x');
  a->setStatus(line);
  app->RunPending();
  hl::Advance(*app, 50ms);
  ASSERT_TRUE(a->statusText->cut);
  auto p = canvas().AbsolutePosition(a->statusText);
  ASSERT_TRUE(p.has_value());
  hl::Tap(canvas(), {p->x + 20, p->y + a->statusText->GetSize().height / 2});
  app->RunPending();
  auto sheets = sheetTexts();
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_TRUE(holds(sheets[0], "Status"));
  EXPECT_TRUE(saysInLines(sheets[0], "Device 00008110-000000000000A1B2 install failed:"));
  bool dangerIcon = false;
  for (const json& n : hl::Flatten(hl::DumpObject(*canvas().Overlays().Top())))
    dangerIcon = dangerIcon || n.value("resource", "").rfind("error-", 0) == 0;
  EXPECT_TRUE(dangerIcon);
  shoot("app-status-sheet-en");
}

}  // namespace
}  // namespace ui

namespace ui {
namespace {

// The certificate button opens the signing sheet over the window's own state; choosing the
// jailbreak card there switches the mode, saves it and relabels the button.
TEST_F(AppWindowTest, CertButtonOpensTheSigningSheet) {
  start(0);
  closeSheets();
  a->certBtn->OnTapped();
  app->RunPending();
  auto sheets = sheetTexts();
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_TRUE(holds(sheets[0], "签名设置"));
  EXPECT_TRUE(holds(sheets[0], "还没有选择证书目录"));
  std::shared_ptr<HoverTile> jailbreak;
  std::function<void(const g::ObjectPtr&)> walk = [&](const g::ObjectPtr& o) {
    if (auto t = std::dynamic_pointer_cast<HoverTile>(o)) {
      for (const json& n : hl::Flatten(hl::DumpObject(*t)))
        if (n.value("text", "") == "越狱设备免签名") jailbreak = t;
    }
    for (auto& c : o->Children()) walk(c);
  };
  walk(canvas().Overlays().Top());
  ASSERT_TRUE(jailbreak);
  jailbreak->onTapped();
  app->RunPending();
  EXPECT_TRUE(a->skipSigningValue());
  EXPECT_TRUE(cfg->LoadSettings().SkipSigning);
  EXPECT_EQ(a->certBtn->text, "越狱免签");
  EXPECT_EQ(status(), "已切换为越狱设备免签名安装");
  shoot("app-signing-sheet-zh");
}

}  // namespace
}  // namespace ui
