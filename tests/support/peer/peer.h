// A helper process for one test (a Python peer, a real server): started with an argv vector, its
// standard output read line by line, stopped on destruction.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/base/error.h"

namespace ql::testpeer {

struct PeerOptions {
  // Where the peer's standard error goes (created or truncated, left in place); empty: a temp
  // file removed with the peer.
  std::string stderrPath;
};

class PeerProcess {
 public:
  // Starts argv[0] with the rest as arguments; stdin is a pipe (closed by CloseStdin or the
  // destructor), stdout a pipe, stderr a file kept for failure messages.
  static Result<PeerProcess> Start(std::vector<std::string> argv, PeerOptions options = {});
  PeerProcess(PeerProcess&& other) noexcept;
  PeerProcess& operator=(PeerProcess&&) = delete;
  PeerProcess(const PeerProcess&) = delete;
  ~PeerProcess();

  // The next line of standard output (without its line feed); fails after timeoutMs or at the end.
  Result<std::string> ReadLine(int timeoutMs = 20000);
  std::string Stderr() const;
  pid_t Pid() const { return pid_; }
  void CloseStdin();
  // Closes stdin and waits up to timeoutMs for the exit; a peer still running is then asked to
  // end (SIGTERM) and after as long again killed. The exit status, -1 when ended by a signal.
  int Wait(int timeoutMs = 20000);

 private:
  PeerProcess() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
  std::string errPath_;
  bool ownErrFile_ = false;
};

// /usr/bin/python3 with the script (relative to the source tree) and its arguments.
Result<PeerProcess> StartPython(const std::string& script, std::vector<std::string> args);

}  // namespace ql::testpeer
