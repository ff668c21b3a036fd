/*
 * Runs a helper program with stdin and stdout on pipes and stderr in a file. Start spawns it,
 * ReadLine takes its output line by line under a deadline, and Wait closes its stdin as the sign
 * to finish, then reaps it. The object owns the process, both pipe ends and any stderr file it
 * created; a move passes these on and leaves the source with nothing to release.
 */
#include "tests/support/peer/peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace ql::testpeer {

Result<PeerProcess> PeerProcess::Start(std::vector<std::string> args, PeerOptions options) {
  PeerProcess p;
  if (options.stderrPath.empty()) {
    char tmpl[] = "/tmp/qlpeer-XXXXXX";
    int errFd = ::mkstemp(tmpl);
    if (errFd < 0) return Fail(Errorf("mkstemp: {}", std::strerror(errno)));
    ::close(errFd);
    // Only the name is kept, as the child opens the file itself. The flag below makes the
    // destructor delete it; a path given by the caller stays.
    p.errPath_ = tmpl;
    p.ownErrFile_ = true;
  } else {
    p.errPath_ = std::move(options.stderrPath);
  }
  int inPipe[2], outPipe[2];
  // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its own
  // stdin open and never see it end. The copies made by dup2 stay open.
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", std::strerror(errno)));
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return Fail(Errorf("pipe: {}", std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, p.errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  // The pointers lead into args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&p.pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  // Stored before rc is checked, so that on failure the destructor closes both ends.
  p.in_ = inPipe[1];
  p.out_ = outPipe[0];
  if (rc != 0) {
    p.pid_ = -1;
    return Fail(Errorf("posix_spawn {}: {}", args[0], std::strerror(rc)));
  }
  return p;
}

PeerProcess::PeerProcess(PeerProcess&& o) noexcept
    : pid_(o.pid_), in_(o.in_), out_(o.out_), pending_(std::move(o.pending_)), errPath_(std::move(o.errPath_)),
      ownErrFile_(o.ownErrFile_) {
  o.pid_ = -1;
  o.in_ = o.out_ = -1;
  o.errPath_.clear();
  o.ownErrFile_ = false;
}

PeerProcess::~PeerProcess() {
  if (pid_ > 0) Wait(5000);
  // Wait has done this already, unless there was no process to wait for.
  CloseStdin();
  if (out_ >= 0) ::close(out_);
  if (ownErrFile_) ::unlink(errPath_.c_str());
}

Result<std::string> PeerProcess::ReadLine(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Buffered data comes first: one read may bring several lines, and the rest stays in pending_
    // for later calls.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(Errorf("no line from the peer (have '{}'); stderr: {}", pending_, Stderr()));
    pollfd pfd{out_, POLLIN, 0};
    int n = ::poll(&pfd, 1, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[65536];
    ssize_t got = ::read(out_, buf, sizeof buf);
    if (got <= 0) return Fail(Errorf("peer output ended (have '{}'); stderr: {}", pending_, Stderr()));
    pending_.append(buf, size_t(got));
  }
}

std::string PeerProcess::Stderr() const {
  std::ifstream f(errPath_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void PeerProcess::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Returns the exit code, or -1 if a signal ended the child, waiting failed or it was already
// reaped. The timeout applies twice, before SIGTERM and again before SIGKILL.
int PeerProcess::Wait(int timeoutMs) {
  CloseStdin();
  if (pid_ <= 0) return -1;
  int status = 0;
  // Ended by then: true, with status set.
  auto waitUntil = [&](std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) return true;
      if (r < 0) {
        status = -1;
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  const auto grace = std::chrono::milliseconds(timeoutMs);
  if (!waitUntil(std::chrono::steady_clock::now() + grace)) {
    ::kill(pid_, SIGTERM);
    if (!waitUntil(std::chrono::steady_clock::now() + grace)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // Once reaped, the number may be reused by another process, so it must not be signalled again.
  pid_ = -1;
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Result<PeerProcess> StartPython(const std::string& script, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", std::string(QL_SOURCE_DIR) + "/" + script});
  return PeerProcess::Start(std::move(args));
}

}  // namespace ql::testpeer
