// The real window under Xvfb: GLFW, the GL texture path, X input through xdotool, a screenshot through
// ImageMagick and the system clipboard through xclip.
#include <gtest/gtest.h>

#include <cairo.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "probe.h"

// Drives a real window from outside: an Xvfb gives it a display, the UI loop runs on the test's
// own thread, and a second thread sends input, takes screenshots and reads the clipboard through
// child processes. That driver reads and changes widget state through closures posted to the UI
// thread, and waits for their answers. Failures go into one string, which the test reads only
// after joining the driver. Once its steps are through, the driver posts the window's close, and
// the loop ends. A second test points DISPLAY at a number without a server and expects an error
// from App::New.
extern char** environ;

namespace ql::gui {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace fs = std::filesystem;

// Runs argv, feeding `input` to its standard input, and returns its standard output; nullopt when it
// could not start or did not exit with 0.
std::optional<std::string> run(std::vector<std::string> argv, const std::string& input = "") {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, while the copies dup2 makes on 0
  // and 1 survive the exec. A child that inherited in[1] would hold its own input open and never
  // see it end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers lead into argv, which is taken by value, so the strings are writable and outlive
  // the spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copies of the child's ends: read on out[0] reports the end only once
  // every write end is closed.
  close(in[0]);
  close(out[1]);
  if (rc == 0 && !input.empty()) (void)!write(in[1], input.data(), input.size());
  // Closing gives the child end of file; with no input it sees that at once.
  close(in[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  // Waiting comes after the output is drained, because a child with a full pipe blocks until
  // someone reads and would never exit.
  waitpid(pid, &status, 0);
  // A command that `timeout` had to stop also lands here, since `timeout` then exits with 124.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// An X server of our own on a display number nobody uses; stopped by its pid.
class Xvfb {
 public:
  // Tries display numbers upwards to 399 until a server of ours listens. The pid spreads the
  // starting point so that parallel runs seldom collide: pid 1234 gives 1234 % 50 = 34 and starts
  // at 124.
  bool Start() {
    for (int n = 90 + ::getpid() % 50; n < 400; n++) {
      std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      if (fs::exists(sock) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      std::string disp = ":" + std::to_string(n);
      const char* argv[] = {"Xvfb", disp.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp", nullptr};
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
      posix_spawn_file_actions_destroy(&fa);
      // A failed spawn ends the search, as another display number would not help.
      if (rc != 0) return false;
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < deadline) {
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {  // lost a race for this number: try the next
          pid_ = 0;
          break;
        }
        // The socket file is the sign of readiness; a client started before it appears could not
        // connect.
        if (fs::exists(sock)) {
          display_ = disp;
          return true;
        }
        std::this_thread::sleep_for(20ms);
      }
      // pid_ is still set only when the server lived through the 10 s without opening its socket;
      // one that exited was reaped above.
      if (pid_) Stop();
    }
    return false;
  }
  // Clearing pid_ after reaping makes a second call, such as the destructor's, do nothing, so the
  // signal cannot reach a later process with the same pid.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
    pid_ = 0;
  }
  ~Xvfb() { Stop(); }
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

// Owns one cairo surface; s stays null when no picture could be taken, and At must not be called
// then.
struct Shot {
  cairo_surface_t* s = nullptr;
  ~Shot() {
    if (s) cairo_surface_destroy(s);
  }
  // Rows are stride bytes apart, which may be more than width * 4. A pixel is a 32-bit word with
  // red in bits 16 to 23, so 0x00FF8040 gives red 0xFF, green 0x80 and blue 0x40. The caller keeps
  // x and y inside the picture.
  Color At(int x, int y) const {
    const unsigned char* d = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    uint32_t px = *reinterpret_cast<const uint32_t*>(d + y * stride + x * 4);
    return {static_cast<uint8_t>(px >> 16), static_cast<uint8_t>(px >> 8), static_cast<uint8_t>(px), 255};
  }
};

// Allows 8 steps per channel, so 200 matches 208 but not 209; alpha is not compared.
bool near(Color a, Color b) {
  return std::abs(a.r - b.r) <= 8 && std::abs(a.g - b.g) <= 8 && std::abs(a.b - b.b) <= 8;
}

// Mesa unloads its software driver when the display closes; keeping it mapped lets the leak checker
// name it (its caches are listed among the library leaks) instead of an unknown module.
void keepMesaDriverLoaded() {
  // Either path may be absent, so the result is ignored. RTLD_NODELETE keeps a library mapped even
  // after its last dlclose.
  for (const char* p : {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "/usr/lib/x86_64-linux-gnu/dri/kms_swrast_dri.so"}) {
    (void)dlopen(p, RTLD_LAZY | RTLD_NODELETE);
  }
}

TEST(RealWindow, ShowsPaintsTakesPointerKeysAndClipboardUnderXvfb) {
  keepMesaDriverLoaded();
  Xvfb x;
  ASSERT_TRUE(x.Start()) << "cannot start Xvfb";
  ::setenv("DISPLAY", x.Display().c_str(), 1);
  auto made = App::New();
  ASSERT_TRUE(made) << made.error().Message();
  std::shared_ptr<App> app = *made;
  WindowPtr win = app->NewWindow("ql-xvfb-test");
  win->SetPadded(false);
  win->Resize({400, 300});
  // The driver's coordinates depend on this layout: the button covers x 20 to 140 and y 20 to 60,
  // so (80, 40) is its centre.
  auto button = Place(std::make_shared<Probe>("button", kBlue, kGreen), 20, 20, 120, 40);
  auto entry = Place(std::make_shared<Entry>(), 20, 100, 200, 36);
  auto bg = Place(std::make_shared<Rectangle>(kWhite), 0, 0, 400, 300);
  win->SetContent(std::make_shared<Container>(nullptr, Objects{bg, button, entry}));
  auto overlayRect = Place(std::make_shared<Rectangle>(kRed), 200, 150, 100, 80);
  auto overlay = std::make_shared<Container>(nullptr, Objects{overlayRect});
  win->GetCanvas().Overlays().Add(overlay);
  win->Show();

  fs::path dir = fs::temp_directory_path() / ("ql-xvfb-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string failure;
  // Runs fn on the UI thread and blocks for its result. The promise is shared because the closure
  // may still run after the caller has given up at 5 s. fn has to return a value, hence the
  // `return 0` in calls made for their effect.
  auto onUI = [&](auto fn) {
    using R = decltype(fn());
    auto p = std::make_shared<std::promise<R>>();
    auto f = p->get_future();
    app->Post([p, fn] { p->set_value(fn()); });
    if (f.wait_for(5s) != std::future_status::ready) throw std::runtime_error("UI thread did not answer");
    return f.get();
  };

  std::thread driver([&] {
    // Keeps the first failure, since later ones are often its consequences.
    auto fail = [&](std::string why) {
      if (failure.empty()) failure = std::move(why);
    };
    try {
      auto id = run({"timeout", "10", "xdotool", "search", "--sync", "--name", "ql-xvfb-test"});
      if (!id || id->empty()) return fail("xdotool found no window");
      std::string wid = id->substr(0, id->find('\n'));
      auto geo = run({"xdotool", "getwindowgeometry", "--shell", wid});
      int wx = 0, wy = 0;
      if (geo) {
        // Reads the number after a key in xdotool's KEY=value lines: "X=200" gives 200, and a
        // missing key gives 0. The offset is needed because screenshots show the whole root window
        // while the mouse moves are relative to ours.
        auto grab = [&](const char* key) {
          auto p = geo->find(key);
          return p == std::string::npos ? 0 : std::atoi(geo->c_str() + p + std::strlen(key));
        };
        wx = grab("X=");
        wy = grab("Y=");
      }
      auto shoot = [&](const std::string& name) {
        auto path = (dir / name).string();
        auto s = std::make_unique<Shot>();
        if (!run({"timeout", "20", "import", "-window", "root", "PNG24:" + path})) return s;
        s->s = cairo_image_surface_create_from_png(path.c_str());
        // On failure cairo returns an error surface, not null, so the status decides, and s goes
        // back to null for the callers' check.
        if (cairo_surface_status(s->s) != CAIRO_STATUS_SUCCESS) {
          cairo_surface_destroy(s->s);
          s->s = nullptr;
        }
        return s;
      };
      // The screen and the UI state catch up in their own time on a busy machine: look again until
      // the condition holds or time runs out.
      auto eventually = [&](auto cond) {
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
          if (cond()) return true;
          std::this_thread::sleep_for(100ms);
        }
        return false;
      };
      // Each try takes a new screenshot over the same file; a failed one counts as not shown yet.
      auto screenShows = [&](const std::string& name, auto check) {
        return eventually([&] {
          auto s = shoot(name);
          return s->s && check(*s);
        });
      };
      // The points are the button's centre, the overlay's centre (200 + 50, 150 + 40) and a spot
      // of bare background.
      if (!screenShows("first.png", [&](const Shot& s) {
            return near(s.At(wx + 80, wy + 40), kBlue) && near(s.At(wx + 250, wy + 190), kRed) &&
                   near(s.At(wx + 350, wy + 50), kWhite);
          })) {
        return fail("first frame: button, overlay or background not painted");
      }
      // With the overlay on top, the button under the pointer gets neither hover nor taps.
      run({"xdotool", "mousemove", "--window", wid, "80", "40"});
      run({"xdotool", "click", "1"});
      // An event that must not come cannot be polled for, so the check waits a fixed time first.
      std::this_thread::sleep_for(300ms);
      if (onUI([&] { return button->taps + button->ins; }) != 0) fail("covered button received input");

      onUI([&] {
        win->GetCanvas().Overlays().Remove(overlay);
        return 0;
      });
      // Two pixels away from the earlier position, so that the pointer really moves and the window
      // gets a motion event.
      run({"xdotool", "mousemove", "--window", wid, "82", "42"});
      if (!eventually([&] { return onUI([&] { return button->hovered; }); })) fail("no hover after the overlay closed");
      if (!screenShows("hover.png", [&](const Shot& s) { return near(s.At(wx + 80, wy + 40), kGreen); })) {
        fail("hovered button is not painted green");
      }
      run({"xdotool", "click", "1"});
      // Exactly one tap: the click made under the overlay must not turn up late.
      if (!eventually([&] { return onUI([&] { return button->taps; }) == 1; })) fail("click did not tap the button");
      if (onUI([&] { return win->GetCanvas().CurrentCursor() == Cursor::Pointer; }) != true) fail("no hand cursor");

      // Keys reach the focused entry.
      run({"xdotool", "mousemove", "--window", wid, "60", "118"});
      run({"xdotool", "click", "1"});
      if (!eventually([&] { return onUI([&] { return entry->HasFocus(); }); })) fail("the entry took no focus");
      run({"xdotool", "type", "--delay", "20", "udid42"});
      run({"xdotool", "key", "Return"});
      if (!eventually([&] { return onUI([&] { return entry->GetText(); }) == "udid42"; })) {
        fail("typed text did not reach the entry");
      }

      // The clipboard is the system's.
      onUI([&] {
        win->GetClipboard().SetContent("quayline 剪贴板");
        return 0;
      });
      // An X selection is served by the program that owns it, so this succeeds only while our UI
      // loop is running; `timeout` bounds the wait.
      auto clip = run({"timeout", "10", "xclip", "-selection", "clipboard", "-o"});
      if (!clip || *clip != "quayline 剪贴板") fail("xclip read '" + clip.value_or("<failed>") + "'");
    } catch (const std::exception& e) {
      fail(e.what());
    }
    app->Post([&] { win->Close(); });
  });
  app->Run();
  driver.join();
  fs::remove_all(dir);
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(win->Closed());
}

TEST(RealWindow, NoDisplayIsAnErrorNotACrash) {
  ::setenv("DISPLAY", ":4094", 1);  // nothing listens there
  ::unsetenv("WAYLAND_DISPLAY");
  auto made = App::New();
  ASSERT_FALSE(made);
  EXPECT_FALSE(made.error().Message().empty());
  // A failed New must leave no half-made application registered as the current one.
  EXPECT_EQ(CurrentApp(), nullptr);
}

}  // namespace
}  // namespace ql::gui
