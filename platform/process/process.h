// Running external programs: an argv vector passed exactly as given (never through a shell),
// standard output and error merged in the order they were written (or error output dropped), no standard input, and
// nothing of ours inherited. The child is killed and reaped when the caller's context ends.
//
//   std::string out;
//   ql::process::Options options;
//   options.output = &out;
//   auto exit = ql::process::Run(ctx, {"/usr/bin/tool", "-o", path}, options);
//   if (!exit) ...                       // not started, or ctx ended (the child is gone then)
//   if (auto st = exit->Err(); !st) ...  // "exit status 3"
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace ql::process {

// Longest line handed to Options::onLine at once; longer lines arrive in pieces of this size.
inline constexpr size_t kMaxLine = 64 * 1024;

struct Options {
  // Called on the caller's thread with each line of the merged output, without its "\n" or
  // "\r\n"; a last line without a break comes when the output ends.
  std::function<void(std::string_view line)> onLine;
  // The merged output is appended here as it arrives, so it holds what came also when Run fails.
  // At most maxOutput bytes are kept (a chatty program cannot fill our memory).
  std::string* output = nullptr;
  size_t maxOutput = 16 * 1024 * 1024;
  // Standard error goes to the null device and only standard output is read: for programs whose
  // output is an answer that library warnings on standard error must not mix into.
  bool discardErrorOutput = false;
  // Set: standard error is read on a pipe of its own into here (output and onLine then get
  // standard output alone; discardErrorOutput does not apply). Only its last maxErrorOutput bytes
  // are kept: where a failing program says why.
  std::string* errorOutput = nullptr;
  size_t maxErrorOutput = 4096;
};

// How a program ended.
struct Exit {
  int code = 0;    // its exit status (-1 when a signal ended it)
  int signal = 0;  // POSIX: the signal that ended it, 0 when it exited
  bool truncated = false;  // the output went past Options::maxOutput

  bool Success() const { return code == 0 && signal == 0; }
  // Ok on success; otherwise "exit status 3" or "signal: killed".
  Status Err() const;
};

// Runs argv[0], a path to the program (not looked up in PATH), with argv[1..] as its arguments,
// each passed as one argument whatever it holds (empty ones too). Standard input is the null
// device; standard output and error share one pipe, read until the program ends. Fails with
// "start <program>: <reason>" when it cannot be started, and with the context's error (wrapped
// as "run <program>: ...") when ctx ends first; the program is then killed and reaped before Run
// returns. Error texts name the program only: arguments may carry secrets.
Result<Exit> Run(const Context& ctx, std::span<const std::string> argv, const Options& options = {});
Result<Exit> Run(const Context& ctx, std::initializer_list<std::string> argv, const Options& options = {});

// The Windows command line for argv, quoted so that CommandLineToArgvW (and the C runtime) split
// it back into exactly argv: the program in quotes, every other argument as is when it needs no
// quoting, otherwise in quotes with backslashes doubled before a quote and at the end, an empty
// argument as "". Fails for a NUL byte anywhere or a quote in the program path.
Result<std::string> WindowsCommandLine(std::span<const std::string> argv);

namespace detail {
// Splits the merged output into lines and keeps the bounded copy; shared by both bodies.
class OutputSink {
 public:
  explicit OutputSink(const Options& options) : options_(options) {}
  void Feed(std::string_view bytes);
  void Finish();
  bool Truncated() const { return truncated_; }

 private:
  void Emit();
  const Options& options_;
  std::string line_;
  size_t kept_ = 0;
  bool truncated_ = false;
};

// Appends bytes to *out, keeping only the last max bytes.
void KeepTail(std::string& out, std::string_view bytes, size_t max);

// Checks argv before starting: a program, and no NUL byte in any argument.
Status CheckArgv(std::span<const std::string> argv);
}  // namespace detail

}  // namespace ql::process
