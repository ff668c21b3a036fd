// The three loggers.
//
// 1. The levelled key/value logger, to standard error:
//      log::Info("Service started on device", {{"Port", port}, {"udid", udid}});
//      log::Tracef("UsbMux send {}  on  {}", msg, conn);      // formatted only when trace is on
//    prints  time="2026-01-02T03:04:05+01:00" level=info msg="Service started on device" Port=123 udid=x
// 2. The structured logger (level, message, key/value pairs), written through the line logger:
//      log::structured::Info("tunnel started", {{"udid", udid}});
//    prints  2026/01/02 03:04:05 INFO tunnel started udid=x
// 3. The line logger: "YYYY/MM/DD HH:MM:SS " (local time) then the text, one write per line,
//    thread-safe; its sink is standard error or a file opened for appending.
//      log::line::Printf("listening on {}", port);
//
// Control characters in any text (messages, field values, line text) are escaped, so text from a
// device can never start a line of its own. Field values are formatted only when the line is
// written: passing a field costs a pointer and a function pointer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/base/error.h"

namespace ql::log {

enum class Level { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3, kTrace = 4 };

// "error", "warn", "info", "debug", "trace".
std::string_view LevelName(Level level);
// Accepts the names above (any case) and "warning"; an error for anything else.
Result<Level> ParseLevel(std::string_view name);

// One key/value pair. Holds a reference to the value: build fields in the call's argument list
// (they live until the call returns), never keep them.
class Field {
 public:
  template <typename T>
  Field(std::string_view key, const T& value)
      : key_(key), value_(&value), format_(&FormatValue<std::decay_t<T>>) {}
  Field(std::string_view key, const char* value) : key_(key), str_(value), format_(&FormatCString) {}

  std::string_view Key() const { return key_; }
  // Appends the value's plain text (unescaped) to out.
  void AppendValue(std::string& out) const { format_(out, *this); }

 private:
  using FormatFn = void (*)(std::string& out, const Field& self);
  template <typename T>
  static void FormatValue(std::string& out, const Field& self) {
    fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(self.value_));
  }
  static void FormatCString(std::string& out, const Field& self) { out += self.str_ ? self.str_ : ""; }

  std::string_view key_;
  const void* value_ = nullptr;
  const char* str_ = nullptr;
  FormatFn format_;
};
using Fields = std::initializer_list<Field>;

// ---- 1. levelled logger (standard error) ----
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

void Write(Level level, std::string_view message, Fields fields = {});

inline void Error(std::string_view m, Fields f = {}) { if (Enabled(Level::kError)) Write(Level::kError, m, f); }
inline void Warn(std::string_view m, Fields f = {}) { if (Enabled(Level::kWarn)) Write(Level::kWarn, m, f); }
inline void Info(std::string_view m, Fields f = {}) { if (Enabled(Level::kInfo)) Write(Level::kInfo, m, f); }
inline void Debug(std::string_view m, Fields f = {}) { if (Enabled(Level::kDebug)) Write(Level::kDebug, m, f); }
inline void Trace(std::string_view m, Fields f = {}) { if (Enabled(Level::kTrace)) Write(Level::kTrace, m, f); }

// Formatted message, with or without fields; nothing is formatted when the level is off.
template <typename... A>
void Logf(Level level, Fields fields, fmt::format_string<A...> f, A&&... args) {
  if (Enabled(level)) Write(level, fmt::format(f, std::forward<A>(args)...), fields);
}
template <typename... A>
void Errorf(fmt::format_string<A...> f, A&&... a) { Logf(Level::kError, {}, f, std::forward<A>(a)...); }
template <typename... A>
void Warnf(fmt::format_string<A...> f, A&&... a) { Logf(Level::kWarn, {}, f, std::forward<A>(a)...); }
template <typename... A>
void Infof(fmt::format_string<A...> f, A&&... a) { Logf(Level::kInfo, {}, f, std::forward<A>(a)...); }
template <typename... A>
void Debugf(fmt::format_string<A...> f, A&&... a) { Logf(Level::kDebug, {}, f, std::forward<A>(a)...); }
template <typename... A>
void Tracef(fmt::format_string<A...> f, A&&... a) { Logf(Level::kTrace, {}, f, std::forward<A>(a)...); }

// ---- 2. structured logger (through the line logger) ----
namespace structured {
// Levels kError..kDebug; kTrace lines are written as DEBUG. Default level: info.
void SetLevel(Level level);
bool Enabled(Level level);
void Write(Level level, std::string_view message, Fields fields = {});
inline void Error(std::string_view m, Fields f = {}) { if (structured::Enabled(Level::kError)) structured::Write(Level::kError, m, f); }
inline void Warn(std::string_view m, Fields f = {}) { if (structured::Enabled(Level::kWarn)) structured::Write(Level::kWarn, m, f); }
inline void Info(std::string_view m, Fields f = {}) { if (structured::Enabled(Level::kInfo)) structured::Write(Level::kInfo, m, f); }
inline void Debug(std::string_view m, Fields f = {}) { if (structured::Enabled(Level::kDebug)) structured::Write(Level::kDebug, m, f); }
}  // namespace structured

// ---- 3. line logger ----
namespace line {
// Writes "YYYY/MM/DD HH:MM:SS " + text + "\n" in one write (text escaped; a trailing newline in
// text is dropped rather than escaped).
void Print(std::string_view text);
template <typename... A>
void Printf(fmt::format_string<A...> f, A&&... args) { Print(fmt::format(f, std::forward<A>(args)...)); }

// Sends lines to a file, opened create + append + write-only (close-on-exec). On failure the sink
// stays as it was.
Status SetOutputFile(const std::filesystem::path& path);
// Sends lines to standard error (the default).
void SetOutputStderr();
}  // namespace line

// Flushes whatever the sinks buffer (they write each line at once; this is for the exit path).
void Flush();

// Escapes control characters (and backslash) of outside text: "\n", "\r", "\t", "\\", others as
// "\xNN". Printable bytes, including UTF-8 sequences, pass unchanged.
std::string EscapeControl(std::string_view text);

// ---- test hook ----
enum class Sink { kStderr, kLine };
// While alive, every write meant for `sink` is recorded here instead (one entry per write).
class Capture {
 public:
  explicit Capture(Sink sink);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> Writes() const;

  struct State;

 private:
  Sink sink_;
  std::shared_ptr<State> state_;
};

}  // namespace ql::log
