// A bare GLFW program that sleeps the way our window loop does, to tell whether a lost wake-up is the
// loop's or the window system's. A worker queues a result and calls glfwPostEmptyEvent, then waits
// for the main thread to take it; a result not taken within 500 ms is a missed wake-up (the worker
// then waits up to 3 s more and, if still not taken, wakes the loop again so the run goes on). A close
// request (from a window manager, WM_DELETE_WINDOW or Alt+F4) is handled as our loop does: the close
// callback clears the should-close flag and queues the close for the loop; each one the loop takes is
// printed as "close N" so that the runner can count the ignored ones.
//
// Modes (argv[1]): wait (glfwWaitEvents, as our loop without timers), timeout (glfwWaitEventsTimeout
// with argv[4] ms, as our loop with a timer pending), poll (glfwPollEvents and a 1 ms sleep), two
// (wait, with a second, hidden native window), dialog (wait; on Windows the worker first shows and
// pumps a top-level window of its own for a while, as the file dialog does on its background task),
// filedialog (the same with the system's file-open dialog, in an apartment of its own, closed by a
// WM_CLOSE posted from a third thread as our dialog layer cancels it). argv[2]: results to send;
// argv[3]: closes to take before ending (0: end once the results are sent).
#include <GLFW/glfw3.h>
#ifdef _WIN32
#include <windows.h>
#include <shobjidl.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Item {
  bool close = false;
  long seq = 0;
};

std::mutex mu;
std::condition_variable taken;
std::deque<Item> queue;
long takenSeq = 0;
std::atomic<bool> stop{false};

void push(Item it) {
  {
    std::lock_guard lock(mu);
    queue.push_back(it);
  }
  glfwPostEmptyEvent();
}

#ifdef _WIN32
// A top-level window of the calling thread, shown and pumped for `forMs`, then destroyed.
void showDialogWindow(int forMs) {
  HWND h = CreateWindowExW(0, L"STATIC", L"probe-dialog", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 200, 120, nullptr,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!h) return;
  UINT_PTR timer = SetTimer(nullptr, 0, static_cast<UINT>(forMs), nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER && msg.hwnd == nullptr) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  KillTimer(nullptr, timer);
  DestroyWindow(h);
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

// The file-open dialog of the calling thread, shown until a WM_CLOSE posted after `forMs` ends it.
void showFileDialog(int forMs) {
  HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  IFileOpenDialog* dialog = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog)))) {
    dialog->SetTitle(L"probe-picker");
    std::atomic<bool> shown{true};
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(forMs));
      while (shown) {
        if (HWND h = FindWindowW(nullptr, L"probe-picker")) PostMessageW(h, WM_CLOSE, 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    dialog->Show(nullptr);
    shown = false;
    closer.join();
    dialog->Release();
  }
  if (SUCCEEDED(co)) CoUninitialize();
}
#endif

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "wait";
  long results = argc > 2 ? std::atol(argv[2]) : 400;
  long closesWanted = argc > 3 ? std::atol(argv[3]) : 0;
  double timeoutMs = argc > 4 ? std::atof(argv[4]) : 100;
  // argv[5] > 0: a fixed pause before each result, and each painted result printed as
  // "painted SEQ RED" (the red of the window's colour) so that the runner can look at the screen.
  int paceMs = argc > 5 ? std::atoi(argv[5]) : 0;
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  if (!glfwInit()) {
    std::fprintf(stderr, "glfwInit failed\n");
    return 2;
  }
  // The window comes up as ours does: hidden, sized to the monitor's scale, given its icon, shown.
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  GLFWwindow* win = glfwCreateWindow(320, 200, "wakeup-probe", nullptr, nullptr);
  if (!win) {
    std::fprintf(stderr, "glfwCreateWindow failed\n");
    return 2;
  }
  float xs = 1, ys = 1;
  glfwGetWindowContentScale(win, &xs, &ys);
  glfwSetWindowSize(win, static_cast<int>(320 * xs), static_cast<int>(200 * xs));
  std::vector<unsigned char> icon(64 * 64 * 4, 0x80);
  GLFWimage img{64, 64, icon.data()};
  glfwSetWindowIcon(win, 1, &img);
  GLFWwindow* second = nullptr;
  if (mode == "two") {
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    second = glfwCreateWindow(100, 100, "wakeup-probe-2", nullptr, nullptr);
  }
  glfwSetWindowCloseCallback(win, [](GLFWwindow* g) {
    glfwSetWindowShouldClose(g, GLFW_FALSE);
    push({true, 0});
  });
  glfwMakeContextCurrent(win);
  glfwSwapInterval(1);
  glfwShowWindow(win);

  long missed = 0, stuck = 0;
  std::atomic<long> sent{0};
  double worst = 0;
  std::thread worker([&] {
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pause(0, 30);
    // Let the window come up first.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (long i = 1; i <= results && !stop; i++) {
      int p = pause(rng);
      // A third of the posts come at once, into the window between the loop's check and its sleep.
      if (paceMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(paceMs));
      } else if (p > 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(p));
      }
#ifdef _WIN32
      if (mode == "dialog") showDialogWindow(20 + pause(rng) * 5);
      if (mode == "filedialog") showFileDialog(100 + pause(rng) * 10);
#endif
      auto t0 = Clock::now();
      sent = i;
      push({false, i});
      std::unique_lock lock(mu);
      if (!taken.wait_for(lock, std::chrono::milliseconds(500), [&] { return takenSeq >= i || stop; })) {
        missed++;
        if (!taken.wait_for(lock, std::chrono::seconds(3), [&] { return takenSeq >= i || stop; })) {
          stuck++;
          lock.unlock();
          glfwPostEmptyEvent();
          lock.lock();
          taken.wait_for(lock, std::chrono::seconds(3), [&] { return takenSeq >= i || stop; });
        }
      }
      worst = std::max(worst, ms(Clock::now() - t0));
    }
    // The loop may have taken the last result before it saw it was the last.
    glfwPostEmptyEvent();
  });

  long closes = 0;
  bool workerDone = false;
  auto start = Clock::now();
  for (;;) {
    std::deque<Item> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(queue);
    }
    bool paint = false;
    for (const Item& it : batch) {
      if (it.close) {
        closes++;
        std::printf("close %ld\n", closes);
      } else {
        {
          std::lock_guard lock(mu);
          takenSeq = it.seq;
        }
        taken.notify_all();
        paint = true;
      }
    }
    if (paint || batch.empty()) {
      long seq;
      {
        std::lock_guard lock(mu);
        seq = takenSeq;
      }
      glClearColor(static_cast<float>(seq % 7 * 36) / 255, 0.3f, 0.5f, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      glfwSwapBuffers(win);
      if (paint && paceMs > 0) std::printf("painted %ld %ld\n", seq, seq % 7 * 36);
    }
    if (!workerDone && sent >= results) {
      std::lock_guard lock(mu);
      workerDone = takenSeq >= results;
    }
    if (closesWanted > 0 ? closes >= closesWanted : workerDone) break;
    if (ms(Clock::now() - start) > 600000) break;
    bool pending;
    {
      std::lock_guard lock(mu);
      pending = !queue.empty();
    }
    if (pending) {
      glfwPollEvents();
    } else if (mode == "timeout") {
      glfwWaitEventsTimeout(timeoutMs / 1000);
    } else if (mode == "poll") {
      glfwPollEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      glfwWaitEvents();
    }
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  taken.notify_all();
  glfwPostEmptyEvent();
  worker.join();
  std::printf("results %ld sent %ld missed %ld stuck %ld worst %.0f ms closes %ld mode %s\n", results, sent.load(), missed,
              stuck, worst, closes, mode.c_str());
  if (second) glfwDestroyWindow(second);
  glfwDestroyWindow(win);
  glfwTerminate();
  return 0;
}
