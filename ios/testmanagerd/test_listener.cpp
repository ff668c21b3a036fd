/*
 * Turns the callbacks of a running test plan into suites with their cases, results, times and
 * attachments. A started suite is held as the running one, takes in the cases that follow, and
 * moves to the list of closed suites when it finishes, when another starts or when the run is
 * ended with an error. Later callbacks find their case by class and method name. One mutex guards
 * the suites, the error, the end signal and the log writers. An ending stores its error first and
 * then fires the signal, so a woken waiter can read the outcome.
 */
#include "ios/testmanagerd/test_listener.h"

#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/base/log.h"
#include "platform/base/utf8_path.h"
#include "platform/uuid/uuid.h"

namespace ios::testmanagerd {

namespace {

// Reads exactly n decimal digits at the given offset. The length is tested first, so callers may
// pass offsets beyond the end. On failure out may hold a partial number and must not be used.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// A null writer drops the message. Callers hold the listener's mutex, which keeps messages whole.
void write(const std::shared_ptr<ql::io::Writer>& w, std::string_view msg) {
  if (w == nullptr) return;
  // The writer's result is of no concern to the run.
  (void)w->WriteAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
}

TestSuite newSuite(std::string_view name, TimePoint start) {
  TestSuite s;
  s.Name = std::string(name);
  s.StartDate = start;
  return s;
}

TestCase newCase(std::string_view cls, std::string_view method) {
  TestCase c;
  c.ClassName = std::string(cls);
  c.MethodName = std::string(method);
  return c;
}

}  // namespace

// Accepts dates such as "2024-03-05 09:07:08 +0000", with a one-digit hour allowed and no offset
// but +0000.
ql::Result<TimePoint> parseTestDate(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return ql::Errorf("parsing time \"{}\" as \"2006-01-02 15:04:05 +0000\": bad format", text.substr(0, 64)); };
  int y, mo, d, h, mi, s;
  // The order of the tests keeps the indexing in bounds: each separator is read after a length
  // check that covers it.
  if (!digits(text, 0, 4, y) || text.size() < 5 || text[4] != '-' || !digits(text, 5, 2, mo) || text.size() < 8 ||
      text[7] != '-' || !digits(text, 8, 2, d) || text.size() < 11 || text[10] != ' ')
    return ql::Fail(bad());
  size_t at = 11;
  // Two digits are tried first. For "9:07:08" the colon makes that fail, and the one-digit form
  // then moves at by one.
  if (digits(text, at, 2, h)) at += 2;
  else if (digits(text, at, 1, h)) at += 1;
  else return ql::Fail(bad());
  // What follows the hour must be exactly 12 characters: six for ":07:08" and six for " +0000".
  // Testing that length first makes the fixed offsets valid.
  if (text.size() - at != 12 || text[at] != ':' || !digits(text, at + 1, 2, mi) || text[at + 3] != ':' ||
      !digits(text, at + 4, 2, s) || text.substr(at + 6) != " +0000")
    return ql::Fail(bad());
  const year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  // The digits may still form no real date: 2023-02-29 fails ok(), and a second of 60 is refused.
  // Negative values cannot occur, as digits accepts no sign.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return ql::Fail(bad());
  return TimePoint(sys_days(ymd) + hours(h) + minutes(mi) + seconds(s));
}

// Converts through decimal text and integers: 1.5 becomes "1.500000", then 1500000 microseconds,
// then 1500000000 nanoseconds. Values that are not finite or do not fit are errors.
ql::Result<std::chrono::nanoseconds> secondsToDuration(double seconds) {
  if (!std::isfinite(seconds)) return ql::Fail(ql::Errorf("time: invalid duration {:.6f}s", seconds));
  // The six-decimal text decides the rounding, as reading it back would.
  const std::string text = fmt::format("{:.6f}", seconds);
  const bool negative = text.front() == '-';
  const size_t dot = text.find('.');
  std::string_view whole(text.data() + (negative ? 1 : 0), dot - (negative ? 1 : 0));
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  uint64_t micros = 0;
  for (char c : whole) {
    micros = micros * 10 + uint64_t(c - '0');
    // Tested after each digit, so neither the next multiplication by ten nor the one by 1000000
    // below can overflow, however long the number is.
    if (micros > uint64_t(kMax) / 1000000) return ql::Fail(ql::Errorf("time: invalid duration {}s", text));
  }
  micros *= 1000000;
  // The text has six decimals, so this part is at most 999999 and needs no scaling.
  micros += uint64_t(std::stoul(text.substr(dot + 1)));
  // Nanoseconds must fit a signed 64-bit count (one more on the negative side).
  const uint64_t limit = negative ? uint64_t(kMax) + 1 : uint64_t(kMax);
  // Compared before multiplying: the largest count that passes is 9223372036854775 microseconds,
  // which still fits once it is times 1000.
  if (micros > limit / 1000) return ql::Fail(ql::Errorf("time: invalid duration {}s", text));
  const uint64_t ns = micros * 1000;
  // The negation is done on the unsigned value and then converted: for -0.25, ns is 250000000 and
  // the result is -250000000.
  return std::chrono::nanoseconds(negative ? int64_t(0 - ns) : int64_t(ns));
}

TestListener::TestListener(std::shared_ptr<ql::io::Writer> logWriter, std::shared_ptr<ql::io::Writer> debugLogWriter,
                           std::string attachmentsDirectory)
    : logWriter(std::move(logWriter)),
      debugLogWriter(std::move(debugLogWriter)),
      attachmentsDirectory(std::move(attachmentsDirectory)) {}

std::shared_ptr<TestListener> NewTestListener(std::shared_ptr<ql::io::Writer> logWriter,
                                              std::shared_ptr<ql::io::Writer> debugLogWriter,
                                              std::string attachmentsDirectory) {
  return std::make_shared<TestListener>(std::move(logWriter), std::move(debugLogWriter),
                                        std::move(attachmentsDirectory));
}

// Copied under the lock because reset replaces the signal. The copy fires together with the member
// it was taken from.
ql::Signal TestListener::Done() const {
  std::lock_guard lock(mu_);
  return finished;
}

// Returns a copy, so the caller can read it while callbacks go on. A suite that is still running
// is not part of it.
std::vector<TestSuite> TestListener::TestSuites() const {
  std::lock_guard lock(mu_);
  return testSuites;
}

std::optional<ql::Error> TestListener::Err() const {
  std::lock_guard lock(mu_);
  return err;
}

void TestListener::SetErr(ql::Error e) {
  std::lock_guard lock(mu_);
  err = std::move(e);
}

// Takes no lock: the caller must hold mu_. The reset is needed because a moved-from optional still
// counts as holding a value.
void TestListener::closeRunningSuite() {
  if (runningTestSuite) {
    testSuites.push_back(std::move(*runningTestSuite));
    runningTestSuite.reset();
  }
}

void TestListener::FinishWithError(ql::Error e) {
  {
    std::lock_guard lock(mu_);
    // The suite that was under way is kept with the cases it has so far, so an aborted run still
    // shows them.
    closeRunningSuite();
    err = std::move(e);
  }
  // Called after the block has released mu_, because executionFinished locks it again through
  // Done.
  executionFinished();
}

// The stdout copier and both readers log at once, and the two writers may be one object.
void TestListener::LogMessage(std::string_view msg) {
  std::lock_guard lock(mu_);
  write(logWriter, msg);
}
void TestListener::LogDebugMessage(std::string_view msg) {
  std::lock_guard lock(mu_);
  write(debugLogWriter, msg);
}

void TestListener::executionFinished() {
  ql::Signal s = Done();
  // Fire runs no callback of ours and only wakes waiters; a second call does nothing.
  s.Fire();
}

void TestListener::didFinishExecutingTestPlan() { executionFinished(); }

void TestListener::didFailToBootstrapWithError(ql::Error e) {
  // The error is stored before the signal fires; the other order could let a woken waiter find no
  // error.
  SetErr(std::move(e));
  executionFinished();
}

void TestListener::initializationForUITestingDidFailWithError(ql::Error e) {
  SetErr(std::move(e));
  executionFinished();
}

// Looks at the running suite alone, so closed suites are not found. The caller holds mu_, and the
// pointer is good until that suite is closed.
TestSuite* TestListener::findTestSuite(std::string_view name) {
  if (runningTestSuite && runningTestSuite->Name == name) return &*runningTestSuite;
  return nullptr;
}

// First tries the latest case of the suite named after the class, whatever its status, so a finish
// report still finds a case already marked failed. Otherwise it searches the running suite
// backwards, whatever its name, for the newest match without a status. The caller holds mu_.
TestCase* TestListener::findTestCase(std::string_view className, std::string_view methodName) {
  if (TestSuite* s = findTestSuite(className); s != nullptr && !s->TestCases.empty()) {
    TestCase& last = s->TestCases.back();
    if (last.ClassName == className && last.MethodName == methodName) return &last;
  }
  if (runningTestSuite) {
    auto& cases = runningTestSuite->TestCases;
    for (auto it = cases.rbegin(); it != cases.rend(); ++it)
      if (it->ClassName == className && it->MethodName == methodName && it->Status.empty()) return &*it;
  }
  return nullptr;
}

void TestListener::testSuiteDidStart(std::string_view suiteName, std::string_view date) {
  TimePoint start;
  if (auto d = parseTestDate(date)) {
    start = *d;
  } else {
    ql::log::Warn("Cannot parse test suite start date", {{"error", d.error().Message()}});
    // An unreadable date does not lose the suite; the host's current time stands in.
    start = std::chrono::system_clock::now();
  }
  std::lock_guard lock(mu_);
  if (runningTestSuite) {
    ql::log::Warn("A new test suite starts running while another one is in progress, finalizing the previous one");
    // The earlier suite is closed as it stands, without an end date or durations from a finish
    // report.
    closeRunningSuite();
  }
  runningTestSuite = newSuite(suiteName, start);
}

void TestListener::testSuiteFinished(std::string_view suiteName, std::string_view date, uint64_t, uint64_t, uint64_t,
                                     uint64_t, double testDuration, double totalDuration, uint64_t, uint64_t) {
  TimePoint end;
  if (auto d = parseTestDate(date)) {
    end = *d;
  } else {
    ql::log::Warn("Cannot parse test suite end date", {{"error", d.error().Message()}});
    end = std::chrono::system_clock::now();
  }
  std::lock_guard lock(mu_);
  TestSuite* suite = findTestSuite(suiteName);
  // A finish report whose name is not that of the running suite changes nothing.
  if (suite == nullptr) {
    ql::log::Debugf("Received testSuiteFinished for {} without initialization", suiteName);
    return;
  }
  suite->EndDate = end;
  // A duration that cannot be converted becomes zero, and the suite is still closed.
  if (auto d = secondsToDuration(testDuration)) {
    suite->TestDuration = *d;
  } else {
    ql::log::Warn("Test duration cannot be parsed");
    suite->TestDuration = {};
  }
  if (auto d = secondsToDuration(totalDuration)) {
    suite->TotalDuration = *d;
  } else {
    ql::log::Warn("Total duration cannot be parsed");
    suite->TotalDuration = {};
  }
  // Must stay last: it moves the suite into the list, after which the suite pointer is no longer
  // valid.
  closeRunningSuite();
}

void TestListener::testCaseDidStartForClass(std::string_view testClass, std::string_view testMethod) {
  std::lock_guard lock(mu_);
  TestSuite* target = findTestSuite(testClass);
  // A case whose class is not the running suite's name still goes into that suite, which is why
  // findTestCase has its second search.
  if (target == nullptr && runningTestSuite) target = &*runningTestSuite;
  if (target == nullptr) {
    // Not the running suite: every further start without one makes another such suite.
    testSuites.push_back(newSuite(testClass, std::chrono::system_clock::now()));
    target = &testSuites.back();
  }
  target->TestCases.push_back(newCase(testClass, testMethod));
}

void TestListener::testCaseFailedForClass(std::string_view testClass, std::string_view testMethod,
                                          std::string_view message, std::string_view file, uint64_t line) {
  std::lock_guard lock(mu_);
  TestCase* c = findTestCase(testClass, testMethod);
  if (c == nullptr) {
    ql::log::Warn("Received failure status for an unknown test, adding it to suite");
    TestSuite* suite = findTestSuite(testClass);
    // No running suite of that class: there is nowhere to add the case.
    if (suite == nullptr) return;
    suite->TestCases.push_back(newCase(testClass, testMethod));
    c = &suite->TestCases.back();
  }
  // Replaces an earlier status and error, so the last failure reported for a case is the one kept.
  c->Status = "failed";
  c->Err = TestError{std::string(message), std::string(file), line};
}

void TestListener::testCaseDidFinishForTest(std::string_view testClass, std::string_view testMethod,
                                            std::string_view status, double duration) {
  std::lock_guard lock(mu_);
  TestCase* c = findTestCase(testClass, testMethod);
  if (c == nullptr) return;
  // A stall outlasts the finish report: a stalled case later reported as "passed" stays "stalled"
  // but still gets its duration. Any other status is overwritten.
  if (c->Status != "stalled") c->Status = std::string(status);
  if (auto d = secondsToDuration(duration)) {
    c->Duration = *d;
  } else {
    ql::log::Warn("Failed parsing test case duration", {{"error", d.error().Message()}});
    c->Duration = {};
  }
}

void TestListener::testCaseStalled(std::string_view testClass, std::string_view method, std::string_view file,
                                   uint64_t line) {
  std::lock_guard lock(mu_);
  TestCase* c = findTestCase(testClass, method);
  if (c == nullptr) return;
  c->Status = "stalled";
  c->Err = TestError{"Test case stalled", std::string(file), line};
}

void TestListener::testCaseFinished(std::string_view testClass, std::string_view testMethod,
                                    const nskeyedarchiver::XCActivityRecord& record) {
  std::lock_guard lock(mu_);
  TestCase* c = findTestCase(testClass, testMethod);
  // Records that name no usable case, or whose class is not the running suite's name, go to the
  // latest case of the running suite. If there is none, the whole record is dropped.
  if (findTestSuite(testClass) == nullptr || c == nullptr || testClass == "none" || testMethod == "none") {
    if (!runningTestSuite || runningTestSuite->TestCases.empty()) {
      ql::log::Debugf("Received testCaseFinished for {}:{} without initialization", testClass, testMethod);
      return;
    }
    c = &runningTestSuite->TestCases.back();
  }
  for (const auto& a : record.Attachments) {
    // Files are named by a new random identifier, so attachments with equal names do not overwrite
    // each other; the original name is kept in the entry.
    auto id = ql::Uuid::NewRandom();
    std::FILE* f = nullptr;
    std::string path;
    if (id) {
      path = ql::PathToUtf8(ql::PathFromUtf8(attachmentsDirectory) / ql::PathFromUtf8(id->String()));
#ifdef _WIN32
      // The wide-character call keeps non-ASCII directories working on Windows, where narrow paths
      // depend on the code page.
      f = _wfopen(ql::PathFromUtf8(path).c_str(), L"w+b");
#else
      f = std::fopen(path.c_str(), "w+be");
#endif
    }
    if (f == nullptr) {
      // A missing file has two causes: no identifier could be made, or the open failed, in which
      // case errno gives the reason.
      const std::string why = id ? fmt::format("open {}: {}", path, std::strerror(errno)) : id.error().Message();
      ql::log::Warn("Received testCaseFinished with activity record but failed writing attachments to disk. Ignoring "
                    "attachment",
                    {{"error", why}, {"attachment", a.Name}});
      // Skips this attachment without an entry and goes on with the rest of the record.
      continue;
    }
    // A failed write is not reported; the entry is recorded all the same.
    if (!a.Payload.empty()) (void)std::fwrite(a.Payload.data(), 1, a.Payload.size(), f);
    std::fclose(f);
    // Type and activity title come from the record and are the same for all its attachments; the
    // other fields belong to the single attachment.
    c->Attachments.push_back(TestAttachment{.Name = a.Name,
                                            .Path = path,
                                            .Type = record.ActivityType,
                                            .Timestamp = a.Timestamp,
                                            .Activity = record.Title,
                                            .UniformTypeIdentifier = a.UniformTypeIdentifier});
  }
}

void TestListener::reset() {
  std::lock_guard lock(mu_);
  // Assigns a new signal, since a fired one would make the next run look finished at once. Copies
  // taken from Done earlier stay with the old run, so waiters must ask again.
  finished = ql::Signal();
  err.reset();
  testSuites.clear();
  runningTestSuite.reset();
}

}  // namespace ios::testmanagerd
