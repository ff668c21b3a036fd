/*
 * Builds each log line completely in a local string, escapes outside text on the way, and passes
 * it to Emit, which picks the destination under that sink's lock. The levelled logger goes to the
 * standard error sink; the structured and line loggers share the line sink, which can be switched
 * to a file. Each of the first two has its own atomic level, tested by the callers of Write and
 * not by Write itself. A live Capture diverts its sink's lines into memory.
 */
#include "platform/base/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>

#include "platform/base/log_platform.h"

namespace ql::log {

// Shared by the Capture and the sink's list. It has its own mutex so that Writes can copy the
// lines without taking the sink's lock.
struct Capture::State {
  mutable std::mutex mu;
  std::vector<std::string> writes;
};

namespace {

// One destination: a descriptor, or a capture while a test holds one.
struct Output {
  std::mutex mu;
  int handle = -1;        // -1: standard error
  // Decides whether switching the sink closes the descriptor; standard error is never owned, so it
  // stays open.
  bool owned = false;     // handle is a file we opened
  std::vector<std::shared_ptr<Capture::State>> captures;  // innermost last
};

Output& OutputFor(Sink sink) {
  // Never destroyed: threads may still log while the process ends.
  static Output* outputs = new Output[2];
  return outputs[sink == Sink::kStderr ? 0 : 1];
}

void Emit(Sink sink, std::string_view line) {
  Output& out = OutputFor(sink);
  std::lock_guard lock(out.mu);
  // Only the innermost capture gets the line; outer captures and the real destination see nothing
  // of it. The sink's lock is taken before the capture's, an order that new code must keep to
  // avoid a deadlock.
  if (!out.captures.empty()) {
    auto& cap = *out.captures.back();
    std::lock_guard cl(cap.mu);
    cap.writes.emplace_back(line);
    return;
  }
  detail::WriteWhole(out.handle >= 0 ? out.handle : detail::StderrHandle(), line);
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Works on unsigned bytes, so UTF-8 bytes of 0x80 and above are not taken for control characters
// and pass unchanged. An escape byte, 0x1b, becomes the four characters \x1b. Quotes are escaped
// only for text that will itself stand in quotes; the backslash is escaped in both cases, so an
// escape can be told from the same characters in the input.
void AppendEscaped(std::string& out, std::string_view text, bool quote_too) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"':
        if (quote_too) out += "\\\"";
        else out += '"';
        break;
      default:
        if (IsControl(c)) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

// A key or value of a key=value pair: bare when it is one plain word, quoted and escaped otherwise.
void AppendPairText(std::string& out, std::string_view text) {
  // Empty text is quoted too, so a missing value shows as key="" and not as a bare key=. A value
  // such as a=b needs quotes because its '=' would look like a second pair.
  bool bare = !text.empty() && std::none_of(text.begin(), text.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return c == ' ' || c == '=' || c == '"' || c == '\\' || IsControl(c);
  });
  if (bare) {
    out += text;
    return;
  }
  out += '"';
  AppendEscaped(out, text, true);
  out += '"';
}

void AppendFields(std::string& out, Fields fields) {
  std::string value;
  for (const Field& f : fields) {
    out += ' ';
    AppendPairText(out, f.Key());
    out += '=';
    // One buffer serves all fields; without the clear, each value would start with the ones before
    // it.
    value.clear();
    f.AppendValue(value);
    AppendPairText(out, value);
  }
}

// Relaxed order is enough for both levels: each is a lone number that guards no other data, so a
// change made in another thread may just be seen a little later.
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};
std::atomic<int> g_structured_level{static_cast<int>(Level::kInfo)};

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kError: return "error";
    case Level::kWarn: return "warn";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "info";
}

Result<Level> ParseLevel(std::string_view name) {
  std::string lower;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char above 0x7f may be.
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "error") return Level::kError;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return Fail(ql::Errorf("unknown log level \"{}\"", EscapeControl(name)));
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, false);
  return out;
}

// ---- levelled logger ----

void SetLevel(Level level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }
// Lower numbers are more severe: at kInfo (2), kWarn (1) passes and kDebug (3) does not.
bool Enabled(Level level) { return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed); }

void Write(Level level, std::string_view message, Fields fields) {
  std::string line = "time=\"";
  line += detail::LocalTimestamp(NowSeconds(), true);
  line += "\" level=";
  line += LevelName(level);
  line += " msg=";
  AppendPairText(line, message);
  AppendFields(line, fields);
  line += '\n';
  Emit(Sink::kStderr, line);
}

// ---- structured logger ----

namespace structured {

void SetLevel(Level level) { g_structured_level.store(static_cast<int>(level), std::memory_order_relaxed); }
bool Enabled(Level level) {
  return static_cast<int>(level) <= g_structured_level.load(std::memory_order_relaxed);
}

void Write(Level level, std::string_view message, Fields fields) {
  // Indexed by the numeric value of Level, so the order must follow the enum; the last entry shows
  // kTrace as DEBUG.
  static constexpr std::string_view kNames[] = {"ERROR", "WARN", "INFO", "DEBUG", "DEBUG"};
  std::string text(kNames[static_cast<int>(level)]);
  text += ' ';
  AppendEscaped(text, message, false);
  AppendFields(text, fields);
  // Already escaped: hand it to the line writer as is.
  std::string out = detail::LocalTimestamp(NowSeconds(), false);
  out += ' ';
  out += text;
  out += '\n';
  // Going through line::Print would escape the text twice, turning an already written \n into \\n.
  Emit(Sink::kLine, out);
}

}  // namespace structured

// ---- line logger ----

namespace line {

void Print(std::string_view text) {
  // Drops one newline at most; with two at the end, the first is still escaped and shown as \n.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out = detail::LocalTimestamp(NowSeconds(), false);
  out += ' ';
  AppendEscaped(out, text, false);
  out += '\n';
  Emit(Sink::kLine, out);
}

Status SetOutputFile(const std::filesystem::path& path) {
  // Opened before the lock is taken and the old file closed, so a failure returns here with the
  // sink untouched.
  int fd = TRY(detail::OpenAppend(path));
  Output& out = OutputFor(Sink::kLine);
  std::lock_guard lock(out.mu);
  // Emit writes under the same lock, so no line can still be on its way to the descriptor being
  // closed.
  if (out.owned) detail::CloseHandle(out.handle);
  out.handle = fd;
  out.owned = true;
  return {};
}

void SetOutputStderr() {
  Output& out = OutputFor(Sink::kLine);
  std::lock_guard lock(out.mu);
  if (out.owned) detail::CloseHandle(out.handle);
  out.handle = -1;
  out.owned = false;
}

}  // namespace line

void Flush() {
  // Lines are written whole as they come; taking the locks waits for a write in progress.
  for (Sink s : {Sink::kStderr, Sink::kLine}) {
    std::lock_guard lock(OutputFor(s).mu);
  }
}

// ---- capture ----

Capture::Capture(Sink sink) : sink_(sink), state_(std::make_shared<State>()) {
  Output& out = OutputFor(sink_);
  std::lock_guard lock(out.mu);
  out.captures.push_back(state_);
}

Capture::~Capture() {
  Output& out = OutputFor(sink_);
  std::lock_guard lock(out.mu);
  // Removes this capture by pointer identity, wherever it stands in the list, so overlapping
  // captures may end in any order. Lines go to the real destination again once the list is empty.
  std::erase(out.captures, state_);
}

std::vector<std::string> Capture::Writes() const {
  std::lock_guard lock(state_->mu);
  return state_->writes;
}

}  // namespace ql::log
