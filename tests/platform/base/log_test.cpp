/*
 * Checks what the loggers write: levelled lines to stderr, and plain or structured lines to the
 * line sink. A typical test sets up a Capture, logs through the public calls and compares the
 * collected writes with a regex or an exact text. Levels, the sink and the time zone outlive a
 * test, so the fixture resets the first two and the time zone test restores TZ itself. Two tests
 * log from several threads to show that concurrent lines neither split nor merge.
 */
#include "platform/base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "platform/base/log_platform.h"

namespace {

namespace log = ql::log;

void SetTimeZone(const char* tz) {  // nullptr: unset
#ifdef _WIN32
  // An empty value removes the variable on Windows, so this does the job of unsetenv.
  _putenv_s("TZ", tz ? tz : "");
  _tzset();
#else
  if (tz) setenv("TZ", tz, 1);
  else unsetenv("TZ");
  tzset();
#endif
}

// Counts how often it is formatted, to show that disabled lines format nothing.
struct Counted {
  // Points outside the value, so copies made on the way to the formatter still add to one count.
  mutable int* count;
};

}  // namespace

// A specialization of a fmt template can't be declared inside the unnamed namespace, which is why
// that is closed above and reopened below.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const Counted& c, Ctx& ctx) const {
    ++*c.count;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace {

const char* kRfc3339 = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)";
// Exactly 20 characters when matched, trailing space included: 10 for the date, 8 for the time and
// 2 spaces. Tests rely on this when they cut the prefix with substr(20).
const char* kLinePrefix = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

class LogTest : public ::testing::Test {
 protected:
  // Structured lines have a level of their own, so both are reset; a test that lowered one would
  // otherwise let debug lines through in the next.
  void SetUp() override { log::SetLevel(log::Level::kInfo); log::structured::SetLevel(log::Level::kInfo); }
  void TearDown() override { log::SetLevel(log::Level::kInfo); log::line::SetOutputStderr(); }
};

TEST_F(LogTest, LevelledLineShape) {
  log::Capture cap(log::Sink::kStderr);
  log::Info("Service started on device", {{"Port", 123}, {"udid", "x"}, {"EnableServiceSSL", true}});
  ql::Error err("dial tcp: refused");
  log::Warn("skipped", {{"error", err}, {"empty", std::string()}});
  auto w = cap.Writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_TRUE(std::regex_match(w[0], std::regex(std::string("time=\"") + kRfc3339 +
                                                "\" level=info msg=\"Service started on device\" "
                                                "Port=123 udid=x EnableServiceSSL=true\n")))
      << w[0];
  EXPECT_TRUE(std::regex_match(w[1], std::regex(std::string("time=\"") + kRfc3339 +
                                                "\" level=warn msg=skipped error=\"dial tcp: refused\" empty=\"\"\n")))
      << w[1];
}

TEST_F(LogTest, LevelsFilterAndDisabledLinesFormatNothing) {
  log::Capture cap(log::Sink::kStderr);
  int formatted = 0;
  Counted c{&formatted};
  // Counted is passed as a field, as a format argument and as both, so each path has to check the
  // level before it formats.
  log::Debug("hidden", {{"v", c}});
  log::Tracef("hidden {}", c);
  log::Logf(log::Level::kDebug, {{"v", c}}, "hidden {}", c);
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(cap.Writes().empty());

  log::SetLevel(log::Level::kTrace);
  log::Tracef("UsbMux send {}  on  {}", c, 7);
  ASSERT_EQ(cap.Writes().size(), 1u);
  EXPECT_NE(cap.Writes()[0].find("level=trace msg=\"UsbMux send counted  on  7\"\n"), std::string::npos);
  EXPECT_EQ(formatted, 1);

  log::SetLevel(log::Level::kError);
  log::Warn("hidden");
  log::Error("shown");
  // Writes keeps what it has returned before: the trace line is still entry 0 and the error line
  // is entry 1.
  ASSERT_EQ(cap.Writes().size(), 2u);
  EXPECT_NE(cap.Writes()[1].find("level=error msg=shown\n"), std::string::npos);
}

TEST_F(LogTest, ParseLevel) {
  EXPECT_EQ(log::ParseLevel("TRACE").value(), log::Level::kTrace);
  EXPECT_EQ(log::ParseLevel("warning").value(), log::Level::kWarn);
  EXPECT_EQ(log::ParseLevel("bogus").error().Message(), "unknown log level \"bogus\"");
}

// A device's text must never start a line of its own, in any of the three loggers.
TEST_F(LogTest, ControlCharactersAreEscapedEverywhere) {
  const std::string evil = "name\ntime=\"forged\" level=error\r\x1b[31m\t\\\x7f";
  {
    log::Capture cap(log::Sink::kStderr);
    log::Info(evil, {{"udid", evil}});
    auto w = cap.Writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].find('\n'), w[0].size() - 1);
    const std::string quoted = R"("name\ntime=\"forged\" level=error\r\x1b[31m\t\\\x7f")";
    EXPECT_NE(w[0].find(" msg=" + quoted + " udid=" + quoted + "\n"), std::string::npos) << w[0];
  }
  {
    log::Capture cap(log::Sink::kLine);
    log::line::Print(evil);
    log::structured::Info(evil, {{"k", evil}});
    auto w = cap.Writes();
    ASSERT_EQ(w.size(), 2u);
    // The message of these two loggers isn't quoted, so its double quotes stay as they are while
    // control characters and the backslash are escaped. The field value k below is quoted and
    // escapes them too.
    const std::string plain = R"(name\ntime="forged" level=error\r\x1b[31m\t\\\x7f)";
    EXPECT_TRUE(std::regex_match(w[0], std::regex(kLinePrefix + std::string(".*\n")))) << w[0];
    EXPECT_EQ(w[0].substr(20), plain + "\n");
    EXPECT_EQ(w[1].substr(20), "INFO " + plain + R"( k="name\ntime=\"forged\" level=error\r\x1b[31m\t\\\x7f")" + "\n");
  }
  EXPECT_EQ(log::EscapeControl("ok ünï\x01"), "ok ünï\\x01");
}

TEST_F(LogTest, LineAndStructuredShapes) {
  log::Capture cap(log::Sink::kLine);
  log::line::Printf("listening on {}", 8100);
  log::line::Print("one trailing newline is dropped\n");
  log::structured::Info("tunnel started", {{"udid", "abc"}, {"count", 3}});
  // Six calls give five writes: this one is below the info level set by the fixture.
  log::structured::Debug("hidden by default");
  log::structured::SetLevel(log::Level::kDebug);
  log::structured::Debug("shown");
  log::structured::Error("bad", {{"error", "x y"}});
  auto w = cap.Writes();
  ASSERT_EQ(w.size(), 5u);
  const std::string p = kLinePrefix;
  const char* want[] = {"listening on 8100\n", "one trailing newline is dropped\n",
                        "INFO tunnel started udid=abc count=3\n", "DEBUG shown\n", "ERROR bad error=\"x y\"\n"};
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_TRUE(std::regex_match(w[i].substr(0, 20), std::regex(p))) << w[i];
    EXPECT_EQ(w[i].substr(20), want[i]);
  }
}

TEST(LogTime, LocalTimestampsFollowTheTimeZone) {
  struct Case {
    // POSIX zone strings count hours west of UTC, so the sign is the reverse of the printed
    // offset: XYZ+08 prints -08:00, and 1700000000, which is 22:13:20 UTC, becomes 14:13:20.
    const char* tz;
    int64_t t;
    const char* line;
    const char* rfc;
  } cases[] = {
      {"UTC0", 0, "1970/01/01 00:00:00", "1970-01-01T00:00:00+00:00"},
      {"XYZ-05:30", 0, "1970/01/01 05:30:00", "1970-01-01T05:30:00+05:30"},
      {"XYZ+08", 1700000000, "2023/11/14 14:13:20", "2023-11-14T14:13:20-08:00"},
  };
  const char* old = std::getenv("TZ");
  // Copied because changing TZ may invalidate the text getenv returned; afterwards old only tells
  // whether TZ was set.
  std::string saved = old ? old : "";
  for (const auto& c : cases) {
    SetTimeZone(c.tz);
    EXPECT_EQ(log::detail::LocalTimestamp(c.t, false), c.line) << c.tz;
    EXPECT_EQ(log::detail::LocalTimestamp(c.t, true), c.rfc) << c.tz;
  }
  SetTimeZone(old ? saved.c_str() : nullptr);
}

TEST_F(LogTest, FileSinkAppendsAndKeepsLinesWholeUnderThreads) {
  auto dir = std::filesystem::temp_directory_path() / ("ql-log-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "ios.log";
  { std::ofstream(path) << "earlier line\n"; }
  ASSERT_TRUE(log::line::SetOutputFile(path).has_value());

  const std::string payload(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Odd and even turns use different loggers, so both compete for the one file.
        if (i % 2) log::line::Printf("t{} i{} {}", t, i, payload);
        else log::structured::Info("s", {{"t", t}, {"i", i}, {"p", payload}});
      }
    });
  for (auto& th : threads) th.join();
  log::line::SetOutputStderr();

  std::ifstream in(path);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "earlier line");
  std::regex shape(kLinePrefix + std::string(R"((t\d i\d+ p{300}|INFO s t=\d i=\d+ p=p{300}))"));
  int lines = 0;
  for (std::string l; std::getline(in, l); ++lines)
    ASSERT_TRUE(std::regex_match(l, shape)) << "torn line: " << l.substr(0, 80);
  EXPECT_EQ(lines, 8 * 200);

  in.close();  // Windows removes no open file
  // The parent folder doesn't exist, and the call reports that instead of creating it.
  auto missing = log::line::SetOutputFile(dir / "no-such-dir" / "x.log");
  EXPECT_FALSE(missing.has_value());
  std::filesystem::remove_all(dir);
}

TEST_F(LogTest, EveryWriteIsOneWholeLine) {
  log::Capture cap(log::Sink::kStderr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) log::Info("m", {{"t", t}, {"i", i}});
    });
  for (auto& th : threads) th.join();
  auto w = cap.Writes();
  ASSERT_EQ(w.size(), 400u);
  // With exactly 400 writes from 4 threads of 100 calls, a single line feed at the end of each
  // rules out both split and joined lines.
  for (const auto& s : w) ASSERT_EQ(s.find('\n'), s.size() - 1) << s;
}

}  // namespace
