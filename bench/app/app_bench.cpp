// The window's costs:
//  1. listing and refreshing simulated devices through the window's job, per device, beside a bare
//     client that makes the same round trips (device list, each device's values, each device's app
//     browse) against the same simulator in the same run (target for the first refresh: at most
//     1.5 x); 32, 128 and 512 devices (--devices=N,M,... picks others);
//  2. how long an input waits while a refresh runs and when it ends, at the same sizes against the
//     simulator, and with the listing answered at once (rows only: 128 and 512): the window runs
//     its real loop on a UI thread of its own, painting every frame as a screen would, while a
//     pointer moves over the list every millisecond (target: under 50 ms);
//  3. process start to the first painted frame (a child process, headless back end);
//  4. peak memory with 100 rows shown (the same child);
//  5. a full repaint of the window with 100 and with 512 rows (target: under 8 ms).
// `--benchmark_min_time=...` (the quick CI run) uses 4 devices, rows only at 128 and a few frames.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ios/installationproxy/installationproxy.h"
#include "ios/lockdown.h"
#include "ios/usbmux.h"
#include "platform/gui/app.h"
#include "platform/gui/headless.h"
#include "src/ui/app.h"
#include "tests/support/sim/sim.h"

extern char** environ;

namespace {

namespace gui = ql::gui;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::vector<device::DeviceInfo> fakeDevices(int n) {
  std::vector<device::DeviceInfo> out;
  for (int i = 0; i < n; i++) {
    device::DeviceInfo d;
    d.UDID = "00008110-0000000000" + std::to_string(100000 + i);
    d.Entry.Properties.SerialNumber = d.UDID;
    d.Name = "Quay iPhone " + std::to_string(i + 1);
    d.Model = "iPhone 13";
    d.Version = "17.4.1";
    d.HasWDA = i % 2 == 0;
    out.push_back(d);
  }
  return out;
}

ui::Backend rowsBackend(int n) {
  ui::Backend b;
  b.ListAllDevices = [n](const ql::Context&) -> ql::Result<std::vector<device::DeviceInfo>> { return fakeDevices(n); };
  return b;
}

ui::Backend simBackend() {
  ui::Backend b;
  b.ListAllDevices = [](const ql::Context& ctx) { return device::ListAllDevices(ctx); };
  return b;
}

struct Window {
  std::shared_ptr<gui::App> app;
  std::shared_ptr<ui::App> a;
};

Window headlessWindow(ui::Backend b) {
  gui::AppOptions opts;
  opts.theme = std::make_shared<ui::ManagerTheme>();
  Window w;
  w.app = gui::App::NewHeadless(opts);
  auto cfg = std::make_shared<config::Config>();
  cfg->AppDir = "/nonexistent-bench";
  w.a = ui::NewApp(*w.app, cfg, std::move(b));
  w.a->Window->Show();
  return w;
}

void settle(Window& w) {
  while (w.a->jobsRunning() > 0 || w.app->RunPending() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  w.app->RunPending();
}

void dropSheets(gui::Canvas& c) {
  while (c.Overlays().Top()) c.Overlays().Remove(c.Overlays().Top());
}

// The window on a UI thread of its own that runs the toolkit's loop, painting each frame it would
// put on a screen; the bench's thread posts to it as the window system and the jobs do.
class LiveWindow {
 public:
  LiveWindow() {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    ui_ = std::thread([&] {
      Window w = headlessWindow({});  // no lister: the first refresh fails at once
      gui::headless::PaintFrames(*w.app, true);
      settle(w);
      dropSheets(w.a->Window->GetCanvas());  // the welcome sheet and the refresh error
      w_ = w;
      {
        std::lock_guard lock(mu);
        ready = true;
        cv.notify_all();
      }
      w.app->Run();
      w = {};
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
  }
  ~LiveWindow() {
    while (w_.a->jobsRunning() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    w_.app->Quit();
    ui_.join();
    w_ = {};
  }

  // Runs fn on the UI thread and waits until it has run.
  void onUI(std::function<void()> fn) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    w_.app->Post([&] {
      fn();
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }

  Window& window() { return w_; }

 private:
  Window w_;
  std::thread ui_;
};

// A pointer that moves over the device list every millisecond: each move is posted to the UI
// thread as the window system's would be, and the time until it has been handled is kept. One
// move waits at a time, so a busy loop is measured from the moment an input came, not flooded.
class Probe {
 public:
  explicit Probe(LiveWindow& w) : w_(w) {
    thread_ = std::thread([this] { run(); });
  }
  ~Probe() {
    stop_ = true;
    thread_.join();
  }

  // The longest and the 99th-percentile wait of the inputs made from `from` on.
  std::pair<double, double> Since(Clock::time_point from) {
    std::vector<double> w;
    {
      std::lock_guard lock(mu_);
      for (const auto& [at, wait] : waits_)
        if (at >= from) w.push_back(wait);
    }
    if (w.empty()) return {0, 0};
    std::sort(w.begin(), w.end());
    return {w.back(), w[std::min(w.size() - 1, w.size() * 99 / 100)]};
  }

 private:
  void run() {
    static const float xs[] = {150, 620, 1100};  // the UDID chip, the badges, the buttons
    for (int k = 0; !stop_; k++) {
      const gui::Position p{xs[k % 3], 230.0f + static_cast<float>((k * 37) % 460)};
      const auto posted = Clock::now();
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      gui::Canvas* canvas = &w_.window().a->Window->GetCanvas();
      w_.window().app->Post([&, canvas, p] {
        canvas->PointerMoved(p);
        std::lock_guard lock(mu);
        done = true;
        cv.notify_all();
      });
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return done; });
      }
      {
        std::lock_guard lock(mu_);
        waits_.emplace_back(posted, ms(Clock::now() - posted));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  LiveWindow& w_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, double>> waits_;
};

struct RefreshFigures {
  double perDevice = 0;  // ms
  double worstWait = 0, p99Wait = 0;
  int unread = 0;  // rows whose values could not be read (the listing ran out of time)
};

// One refresh through the window's job, to its rows shown and painted, with the pointer moving;
// the waits count from the start to 300 ms after the end.
RefreshFigures timedRefresh(LiveWindow& lw, Probe& probe, int devices) {
  Window& w = lw.window();
  const auto t0 = Clock::now();
  w.a->spawn([](const std::shared_ptr<ui::App>& self) { self->refreshDevices(); });
  while (w.a->jobsRunning() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  lw.onUI([] {});  // what the job posted has run
  lw.onUI([] {});  // and the frame after it is painted
  const auto t1 = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  RefreshFigures f;
  f.perDevice = ms(t1 - t0) / devices;
  std::tie(f.worstWait, f.p99Wait) = probe.Since(t0);
  size_t rows = 0;
  lw.onUI([&] {
    rows = w.a->cards().size();
    for (const auto& c : w.a->cards()) f.unread += c->Info.Version.empty() ? 1 : 0;
  });
  if (static_cast<int>(rows) != devices) {
    std::fprintf(stderr, "refresh listed %zu devices, want %d\n", rows, devices);
    std::_Exit(1);
  }
  return f;
}

// The round trips of one listing, made directly.
ql::Status bareListing() {
  auto list = TRY(ios::ListDevices(ql::Background()));
  for (const ios::DeviceEntry& e : list.DeviceList) {
    (void)TRY(ios::GetValues(ql::Background(), e));
    auto proxy = TRY(ios::installationproxy::New(ql::Background(), e));
    (void)TRY(proxy.BrowseUserApps(ql::Background()));
    (void)proxy.Close();
  }
  return {};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Listing, refreshing and the waits of input against `devices` simulated devices.
bool simFigures(int devices, bool quick) {
  nlohmann::json scenario = {{"devices", nlohmann::json::array()}, {"shared_device_key", true}};
  for (int i = 0; i < devices; i++) scenario["devices"].push_back(nlohmann::json::object());
  auto sim = ql::testsim::Simulator::Start(scenario, {.readyTimeoutSeconds = 120});
  if (!sim) {
    std::fprintf(stderr, "simulator: %s\n", sim.error().Message().c_str());
    return false;
  }
  setenv("USBMUXD_SOCKET_ADDRESS", sim->UsbmuxAddress().c_str(), 1);
  if (auto st = bareListing(); !st) {  // warm-up: certificates, sessions
    std::fprintf(stderr, "bare listing: %s\n", st.error().Message().c_str());
    return false;
  }
  const int rounds = quick ? 1 : devices <= 32 ? 5 : 1;
  std::vector<double> bare, first, again, firstWait, againWait, firstP99, againP99;
  int unread = 0;
  for (int r = 0; r < rounds; r++) {
    auto t0 = Clock::now();
    if (auto st = bareListing(); !st) return false;
    bare.push_back(ms(Clock::now() - t0) / devices);

    LiveWindow lw;  // made and torn down outside the timing
    lw.onUI([&] { lw.window().a->backend = simBackend(); });
    Probe probe(lw);
    RefreshFigures f = timedRefresh(lw, probe, devices);  // the list was empty
    RefreshFigures g = timedRefresh(lw, probe, devices);  // every row is replaced
    first.push_back(f.perDevice);
    again.push_back(g.perDevice);
    firstWait.push_back(f.worstWait);
    againWait.push_back(g.worstWait);
    firstP99.push_back(f.p99Wait);
    againP99.push_back(g.p99Wait);
    unread += f.unread + g.unread;
  }
  if (unread > 0) std::printf("%d rows of %d devices came without their values: the listing ran out of time\n", unread, devices);
  const double b50 = median(bare), f50 = median(first), g50 = median(again);
  std::printf("first refresh of %d devices: %.2f ms per device (window job) vs %.2f ms (bare client, same round trips): %.2fx (target <= 1.5x)\n",
              devices, f50, b50, f50 / b50);
  std::printf("refresh of %d devices over %d rows: %.2f ms per device: %.2fx the bare client\n", devices, devices, g50,
              g50 / b50);
  std::printf("input wait during and after a refresh of %d devices: first %.1f ms worst, %.1f ms p99; again %.1f ms worst, %.1f ms p99 (target < 50 ms)\n",
              devices, median(firstWait), median(firstP99), median(againWait), median(againP99));
  unsetenv("USBMUXD_SOCKET_ADDRESS");
  return true;
}

// The waits of input when a listing of `rows` devices comes back at once: the window's own share.
void rowsFigures(int rows) {
  LiveWindow lw;
  lw.onUI([&] { lw.window().a->backend = rowsBackend(rows); });
  Probe probe(lw);
  RefreshFigures f = timedRefresh(lw, probe, rows);
  RefreshFigures g = timedRefresh(lw, probe, rows);
  int frames = 0;
  lw.onUI([&] { frames = gui::headless::FramesPainted(*lw.window().app); });
  std::printf("input wait when a listing of %d rows comes back at once: first %.1f ms worst (%.1f ms to show them), again %.1f ms worst (%.1f ms), %d frames painted (target < 50 ms)\n",
              rows, f.worstWait, f.perDevice * rows, g.worstWait, g.perDevice * rows, frames);
}

int childFirstFrame() {
  Window w = headlessWindow({});  // no daemon: the first paint is what counts
  w.app->RunPending();
  const auto painted = Clock::now().time_since_epoch();
  std::printf("FRAME %lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(painted).count()));
  // Then 100 rows, painted, for the peak memory.
  w.a->backend = rowsBackend(100);
  w.a->spawn([](const std::shared_ptr<ui::App>& self) { self->refreshDevices(); });
  settle(w);
  w.a->Window->GetCanvas().SetDirty();
  w.app->RunPending();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("MEM %ld %zu\n", ru.ru_maxrss, w.a->cards().size());
  std::fflush(stdout);
  std::_Exit(0);
}

bool childFigures() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  char self[] = "/proc/self/exe";
  char flag[] = "--first-frame";
  char* args[] = {self, flag, nullptr};
  std::string exe(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  exe.resize(n > 0 ? size_t(n) : 0);
  args[0] = exe.data();
  const auto started = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, args, environ) != 0) return false;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t k; (k = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(k));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  long long paintedNs = 0;
  long maxrss = 0;
  size_t rows = 0;
  // The window's own status lines come first; the figures are on marked lines.
  const size_t f = out.find("FRAME "), m = out.find("MEM ");
  if (f == std::string::npos || m == std::string::npos ||
      std::sscanf(out.c_str() + f, "FRAME %lld", &paintedNs) != 1 ||
      std::sscanf(out.c_str() + m, "MEM %ld %zu", &maxrss, &rows) != 2 || rows != 100) {
    std::fprintf(stderr, "child said: %s\n", out.c_str());
    return false;
  }
  const auto painted = Clock::time_point(std::chrono::nanoseconds(paintedNs));
  std::printf("process start to first painted frame (headless): %.1f ms\n", ms(painted - started));
  std::printf("peak memory with 100 rows shown: %.1f MiB\n", maxrss / 1024.0);
  return true;
}

void repaintFigures(int rows, int frames) {
  Window w = headlessWindow(rowsBackend(rows));
  settle(w);
  gui::Canvas& c = w.a->Window->GetCanvas();
  dropSheets(c);  // the welcome sheet
  std::vector<double> times;
  for (int i = 0; i < frames; i++) {
    auto t0 = Clock::now();
    gui::headless::Frame f = gui::headless::Render(c);
    times.push_back(ms(Clock::now() - t0));
    (void)f;
  }
  std::sort(times.begin(), times.end());
  std::printf("full repaint of the 1250 x 750 window with %d rows: %.2f ms median, %.2f ms worst (target < 8 ms)\n", rows,
              times[times.size() / 2], times.back());
}

std::vector<int> parseSizes(const char* s) {
  std::vector<int> out;
  for (const char* p = s; *p;) {
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (end == p || v <= 0) break;
    out.push_back(static_cast<int>(v));
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::vector<int> devices = {32, 128, 512};
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--first-frame") == 0) return childFirstFrame();
    if (std::strncmp(argv[i], "--benchmark_min_time", 20) == 0) quick = true;
    if (std::strncmp(argv[i], "--devices=", 10) == 0) devices = parseSizes(argv[i] + 10);
  }
  if (quick) devices = {4};

  for (int n : devices)
    if (!simFigures(n, quick)) return 1;
  for (int n : quick ? std::vector<int>{128} : std::vector<int>{128, 512}) rowsFigures(n);
  if (!childFigures()) return 1;
  repaintFigures(100, quick ? 3 : 60);
  if (!quick) repaintFigures(512, 60);
  std::fflush(stdout);
  std::_Exit(0);
}
