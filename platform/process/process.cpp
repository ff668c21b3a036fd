// The parts of running a program that do not depend on the operating system.
#include "platform/process/process.h"

#include <algorithm>

namespace ql::process {

Status Exit::Err() const {
  if (signal != 0) {
    switch (signal) {
      case 9: return Fail(Error("signal: killed"));
      case 15: return Fail(Error("signal: terminated"));
      case 6: return Fail(Error("signal: aborted"));
      case 11: return Fail(Error("signal: segmentation fault"));
      default: return Fail(Errorf("signal: {}", signal));
    }
  }
  if (code != 0) return Fail(Errorf("exit status {}", code));
  return {};
}

Result<Exit> Run(const Context& ctx, std::initializer_list<std::string> argv, const Options& options) {
  return Run(ctx, std::span<const std::string>(argv.begin(), argv.size()), options);
}

Result<std::string> WindowsCommandLine(std::span<const std::string> argv) {
  TRY(detail::CheckArgv(argv));
  // The program name is read up to the closing quote, without backslash rules, so it only
  // needs quotes around it; a quote inside cannot be expressed (nor is it a valid file name).
  if (argv[0].find('"') != std::string::npos) return Fail(Error("program path holds a quote"));
  std::string out = "\"" + argv[0] + "\"";
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    out += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      out += arg;  // backslashes mean themselves when no quote follows them
      continue;
    }
    out += '"';
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before a quote escape it: double them and escape the quote itself.
      out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
      backslashes = 0;
      out += c;
    }
    out.append(2 * backslashes, '\\');  // before the closing quote
    out += '"';
  }
  return out;
}

namespace detail {

Status CheckArgv(std::span<const std::string> argv) {
  if (argv.empty() || argv[0].empty()) return Fail(Error("no program given"));
  for (size_t i = 0; i < argv.size(); ++i)
    if (argv[i].find('\0') != std::string::npos) return Fail(Errorf("argument {} holds a NUL byte", i));
  return {};
}

void KeepTail(std::string& out, std::string_view bytes, size_t max) {
  if (bytes.size() >= max) {
    out.assign(bytes.substr(bytes.size() - max));
    return;
  }
  out.append(bytes);
  if (out.size() > max) out.erase(0, out.size() - max);
}

void OutputSink::Feed(std::string_view bytes) {
  if (options_.output) {
    size_t room = options_.maxOutput - std::min(options_.maxOutput, kept_);
    if (bytes.size() > room) truncated_ = true;
    options_.output->append(bytes.substr(0, room));
    kept_ += std::min(room, bytes.size());
  }
  if (!options_.onLine) return;
  while (!bytes.empty()) {
    if (bytes.front() == '\n') {
      bytes.remove_prefix(1);
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      Emit();
      continue;
    }
    if (line_.size() == kMaxLine) Emit();  // a long line goes out in pieces
    size_t nl = bytes.find('\n');
    size_t take = std::min(nl == std::string_view::npos ? bytes.size() : nl, kMaxLine - line_.size());
    line_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
}

void OutputSink::Finish() {
  if (options_.onLine && !line_.empty()) Emit();
}

void OutputSink::Emit() {
  options_.onLine(line_);
  line_.clear();
}

}  // namespace detail
}  // namespace ql::process
