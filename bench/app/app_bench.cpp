// The window's costs:
//  1. the first refresh of 32 simulated devices through the window's job, per device, beside a bare
//     client that makes the same round trips (device list, each device's values, each device's app
//     browse) against the same simulator in the same run (target: at most 1.5 x);
//  2. process start to the first painted frame (a child process, headless back end);
//  3. peak memory with 100 rows shown (the same child);
//  4. a full repaint of the window with 100 rows (target: under 8 ms).
// `--benchmark_min_time=...` (the quick CI run) uses 4 devices and a few frames.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

int childFirstFrame() {
  Window w = headlessWindow({});  // no daemon: the first paint is what counts
  w.app->RunPending();
  const auto painted = Clock::now().time_since_epoch();
  std::printf("FRAME %lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(painted).count()));
  // Then 100 rows, painted, for the peak memory.
  ui::Backend b;
  b.ListAllDevices = [](const ql::Context&) -> ql::Result<std::vector<device::DeviceInfo>> { return fakeDevices(100); };
  w.a->backend = b;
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

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--first-frame") == 0) return childFirstFrame();
    if (std::strncmp(argv[i], "--benchmark_min_time", 20) == 0) quick = true;
  }
  const int devices = quick ? 4 : 32;
  const int rounds = quick ? 1 : 5;

  // 1. First refresh against the simulator.
  nlohmann::json scenario = {{"devices", nlohmann::json::array()}};
  for (int i = 0; i < devices; i++) scenario["devices"].push_back(nlohmann::json::object());
  auto sim = ql::testsim::Simulator::Start(scenario);
  if (!sim) {
    std::fprintf(stderr, "simulator: %s\n", sim.error().Message().c_str());
    return 1;
  }
  setenv("USBMUXD_SOCKET_ADDRESS", sim->UsbmuxAddress().c_str(), 1);
  if (auto st = bareListing(); !st) {  // warm-up: certificates, sessions
    std::fprintf(stderr, "bare listing: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::vector<double> bare, window;
  for (int r = 0; r < rounds; r++) {
    auto t0 = Clock::now();
    if (auto st = bareListing(); !st) return 1;
    bare.push_back(ms(Clock::now() - t0) / devices);

    ui::Backend b;
    b.ListAllDevices = [](const ql::Context& ctx) { return device::ListAllDevices(ctx); };
    // Made and torn down outside the timing: what is timed is the refresh job to its last row shown.
    Window w = headlessWindow({});
    settle(w);
    w.a->backend = b;
    t0 = Clock::now();
    w.a->spawn([](const std::shared_ptr<ui::App>& self) { self->refreshDevices(); });
    settle(w);
    window.push_back(ms(Clock::now() - t0) / devices);
    if (static_cast<int>(w.a->cards().size()) != devices) {
      std::fprintf(stderr, "refresh listed %zu devices, want %d\n", w.a->cards().size(), devices);
      return 1;
    }
  }
  std::sort(bare.begin(), bare.end());
  std::sort(window.begin(), window.end());
  const double b50 = bare[bare.size() / 2], w50 = window[window.size() / 2];
  std::printf("first refresh of %d devices: %.2f ms per device (window job) vs %.2f ms (bare client, same round trips): %.2fx (target <= 1.5x)\n",
              devices, w50, b50, w50 / b50);

  // 2 and 3. A child process: start to first painted frame, then peak memory with 100 rows.
  {
    int fds[2];
    if (pipe(fds) != 0) return 1;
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
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, args, environ) != 0) return 1;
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
      return 1;
    }
    const auto painted = Clock::time_point(std::chrono::nanoseconds(paintedNs));
    std::printf("process start to first painted frame (headless): %.1f ms\n", ms(painted - started));
    std::printf("peak memory with 100 rows shown: %.1f MiB\n", maxrss / 1024.0);
  }

  // 4. Full repaint with 100 rows.
  {
    ui::Backend b;
    b.ListAllDevices = [](const ql::Context&) -> ql::Result<std::vector<device::DeviceInfo>> { return fakeDevices(100); };
    Window w = headlessWindow(b);
    settle(w);
    gui::Canvas& c = w.a->Window->GetCanvas();
    while (c.Overlays().Top()) c.Overlays().Remove(c.Overlays().Top());  // the welcome sheet
    std::vector<double> frames;
    const int n = quick ? 3 : 60;
    for (int i = 0; i < n; i++) {
      auto t0 = Clock::now();
      gui::headless::Frame f = gui::headless::Render(c);
      frames.push_back(ms(Clock::now() - t0));
      (void)f;
    }
    std::sort(frames.begin(), frames.end());
    std::printf("full repaint of the 1250 x 750 window with 100 rows: %.2f ms median, %.2f ms worst (target < 8 ms)\n",
                frames[frames.size() / 2], frames.back());
  }
  std::fflush(stdout);
  std::_Exit(0);
}
