/*
 * Starts xdg-open as a child process and turns its exit status into a Status. The address is
 * checked before anything is started; after that the call polls for the child and, past the
 * deadline, leaves it to a detached thread.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/gui/open_url.h"

extern char** environ;

namespace ql::gui {

Status OpenURL(std::string_view url) {
  if (!HasURLScheme(url)) return Fail(Errorf("open {}: not an absolute address", url));
  for (char c : url) {
    // A zero byte counts as a control character too, so arg.data() reaches xdg-open uncut.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Fail(Errorf("open {}: control character in address", url));
  }
  std::string arg(url);
  char prog[] = "xdg-open";
  char* argv[] = {prog, arg.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, prog, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so rc is read here and not errno.
  if (rc != 0) return Fail(Errorf("open {}: cannot start xdg-open: {}", url, std::strerror(rc)));
  // xdg-open hands the address to the browser and exits; its status says whether that worked. A
  // launcher that stays (some desktops) counts as success after a while and is reaped in the background.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs, which leads on to the deadline test and
    // another 10 ms sleep.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status)) return Fail(Errorf("open {}: xdg-open exited with status {}", url, WEXITSTATUS(status)));
      return Fail(Errorf("open {}: xdg-open was killed by signal {}", url, WTERMSIG(status)));
    }
    if (r < 0 && errno != EINTR) return Fail(Errorf("open {}: waiting for xdg-open: {}", url, std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= deadline) {
      // The child still has to be waited for or it would stay a zombie. pid is captured by value
      // because this call returns first.
      std::thread([pid] {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace ql::gui
