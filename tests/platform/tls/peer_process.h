// Runs a helper program (the Python peer, openssl s_server) with its standard output piped to us.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

class PeerProcess {
 public:
  static std::unique_ptr<PeerProcess> Start(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return nullptr;
    }
    auto p = std::unique_ptr<PeerProcess>(new PeerProcess());
    p->pid_ = pid;
    p->out_ = fds[0];
    return p;
  }

  ~PeerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) ::close(out_);
  }

  // The next line of its output without the newline; nullopt at the end of its output.
  std::optional<std::string> ReadLine() {
    std::string line;
    char c;
    for (;;) {
      ssize_t n = ::read(out_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return line.empty() ? std::nullopt : std::optional(line);
      if (c == '\n') return line;
      line += c;
    }
  }

  // Reads lines until one starts with prefix and returns the rest of it; nullopt when the output
  // ends first.
  std::optional<std::string> LineAfter(const std::string& prefix) {
    while (auto l = ReadLine())
      if (l->rfind(prefix, 0) == 0) return l->substr(prefix.size());
    return std::nullopt;
  }

  // Ends it now (Wait or the destructor reaps it).
  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  int Wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  PeerProcess() = default;
  pid_t pid_ = -1;
  int out_ = -1;
};
