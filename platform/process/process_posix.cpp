// Running programs on Linux: posix_spawn with one close-on-exec pipe for standard output and
// error (or one each, when the caller keeps error output apart), every other descriptor closed in the child, default signal handling restored (we ignore
// SIGPIPE; the child must not inherit that), and the child in its own process group so that
// ending the context kills what it started as well.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/process/process.h"

extern char** environ;

namespace ql::process {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// A descriptor closed on every way out.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Reads whatever `fd` holds right now (the child has exited, so all it wrote is there), without
// waiting for writers it may have left behind.
template <typename Feed>
void DrainAvailable(int fd, const Feed& feed) {
  int avail = 0;
  if (fd < 0 || ::ioctl(fd, FIONREAD, &avail) != 0) return;
  char buf[64 * 1024];
  while (avail > 0) {
    ssize_t n = ::read(fd, buf, std::min<size_t>(sizeof buf, static_cast<size_t>(avail)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    feed(std::string_view(buf, static_cast<size_t>(n)));
    avail -= static_cast<int>(n);
  }
}

}  // namespace

Result<Exit> Run(const Context& ctx, std::span<const std::string> argv, const Options& options) {
  TRY(detail::CheckArgv(argv));
  const std::string& program = argv[0];
  TRY_PREFIXF(ctx.Err(), "run {}: ", program);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Errorf("start {}: pipe: {}", program, ErrnoText(errno)));
  Fd out(p[0]), childOut(p[1]);
  int w[2];
  if (::pipe2(w, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(Errorf("start {}: pipe: {}", program, ErrnoText(errno)));
  Fd wakeRead(w[0]), wakeWrite(w[1]);
  Fd err, childErr;
  if (options.errorOutput) {
    int e[2];
    if (::pipe2(e, O_CLOEXEC) != 0) return Fail(Errorf("start {}: pipe: {}", program, ErrnoText(errno)));
    err.Reset(e[0]);
    childErr.Reset(e[1]);
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, childOut.get(), STDOUT_FILENO);
  if (options.errorOutput)
    posix_spawn_file_actions_adddup2(&setup.actions, childErr.get(), STDERR_FILENO);
  else if (options.discardErrorOutput)
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&setup.actions, childOut.get(), STDERR_FILENO);
  // Close-on-exec is our rule, but libraries may open descriptors without it.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), environ);
  childOut.Reset();
  childErr.Reset();
  if (rc != 0) return Fail(Errorf("start {}: {}", program, ErrnoText(rc)));

  // Readable once the child has exited, so a descendant that keeps the pipe open cannot hold us.
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  detail::OutputSink sink(options);
  auto feedOut = [&](std::string_view b) { sink.Feed(b); };
  auto feedErr = [&](std::string_view b) { detail::KeepTail(*options.errorOutput, b, options.maxErrorOutput); };
  bool ended = false;  // the context ended first
  {
    // The hook only wakes the loop below; the loop does the killing.
    SignalHook hook = ctx.OnDone([fd = wakeWrite.get()] {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
    });
    char buf[64 * 1024];
    bool outputEnded = false;
    bool errorEnded = err.get() < 0;
    for (;;) {
      // After the output ends (the child may close it and go on), wait for the exit alone.
      if (outputEnded && errorEnded && exited.get() < 0) break;  // no pidfd: waitpid below waits
      // Descriptors of -1 (an ended pipe, no pidfd) are skipped by poll.
      pollfd pfds[4] = {{outputEnded ? -1 : out.get(), POLLIN, 0},
                        {wakeRead.get(), POLLIN, 0},
                        {exited.get(), POLLIN, 0},
                        {errorEnded ? -1 : err.get(), POLLIN, 0}};
      int n = ::poll(pfds, 4, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // cannot happen with valid descriptors; end the run rather than spin
      }
      if (pfds[1].revents) {
        ended = true;
        ::kill(-pid, SIGKILL);  // its group: what it started goes too
        ::kill(pid, SIGKILL);
        break;
      }
      // Exited: all it wrote is in the pipe now.
      if (pfds[2].revents) {
        if (!outputEnded) DrainAvailable(out.get(), feedOut);
        if (!errorEnded) DrainAvailable(err.get(), feedErr);
        break;
      }
      if (pfds[3].revents) {
        ssize_t got = ::read(err.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got > 0) feedErr(std::string_view(buf, static_cast<size_t>(got)));
        else errorEnded = true;
        continue;
      }
      if (pfds[0].revents) {
        ssize_t got = ::read(out.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got > 0) {
          sink.Feed(std::string_view(buf, static_cast<size_t>(got)));
        } else {
          outputEnded = true;
        }
        continue;
      }
    }
    hook.Remove();
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  sink.Finish();
  if (ended) {
    Error err = ctx.Err().error();
    return Fail(Prefixf(err, "run {}: ", program));
  }
  Exit exit;
  exit.truncated = sink.Truncated();
  if (WIFSIGNALED(status)) {
    exit.code = -1;
    exit.signal = WTERMSIG(status);
  } else {
    exit.code = WEXITSTATUS(status);
  }
  return exit;
}

}  // namespace ql::process
