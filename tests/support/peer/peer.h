// A helper process for one test (a Python peer, a real server): started with an argv vector, its
// standard output read line by line, stopped on destruction.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/base/error.h"

namespace ql::testpeer {

class PeerProcess {
 public:
  // Starts argv[0] with the rest as arguments; stdin is a pipe (closed by CloseStdin or the
  // destructor), stdout a pipe, stderr a file kept for failure messages.
  static Result<PeerProcess> Start(std::vector<std::string> argv);
  PeerProcess(PeerProcess&& other) noexcept;
  PeerProcess& operator=(PeerProcess&&) = delete;
  PeerProcess(const PeerProcess&) = delete;
  ~PeerProcess();

  // The next line of standard output (without its line feed); fails after timeoutMs or at the end.
  Result<std::string> ReadLine(int timeoutMs = 20000);
  std::string Stderr() const;
  pid_t Pid() const { return pid_; }
  void CloseStdin();
  // Waits up to timeoutMs for the exit (then kills it); the exit status, -1 when killed.
  int Wait(int timeoutMs = 20000);

 private:
  PeerProcess() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
  std::string errPath_;
};

// /usr/bin/python3 with the script (relative to the source tree) and its arguments.
Result<PeerProcess> StartPython(const std::string& script, std::vector<std::string> args);

}  // namespace ql::testpeer
