/*
 * Plays the part of a test run by calling a TestListener's event methods in order, then checks the
 * suites, cases, attachments, error and finished signal it reports. Most tests share a fixture
 * with a fresh listener, two in-memory log writers and a temporary folder for attachments. A
 * running suite does not appear in TestSuites() until its own finish event, a newer suite start or
 * FinishWithError closes it, so the tests close it before reading results. Warnings are checked
 * through a capture of the stderr log. Two tests call one listener from several threads, where its
 * locking matters.
 */
#include "ios/testmanagerd/test_listener.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/base/log.h"
#include "tests/ios/testmanagerd/string_writer.h"
#include "tests/support/sim/env.h"

namespace ios::testmanagerd {
namespace {

using namespace std::chrono;
namespace nska = ios::nskeyedarchiver;

// Start date for most suites here; the expected time points below are built from the same 14:07:09
// UTC.
constexpr const char* kDate = "2024-03-05 14:07:09 +0000";

// Matches a fragment inside each captured write, so a check does not depend on what the logger
// puts around the message.
bool Contains(const std::vector<std::string>& writes, std::string_view what) {
  return std::any_of(writes.begin(), writes.end(), [&](const std::string& w) { return w.find(what) != std::string::npos; });
}

TEST(TestDate, FormsAndFailures) {
  auto ok = parseTestDate(kDate);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, sys_days(2024y / March / 5) + 14h + 7min + 9s);
  // The hour may have a single digit, whereas a one-digit month is refused in the list below.
  auto oneDigitHour = parseTestDate("2024-03-05 4:07:09 +0000");
  ASSERT_TRUE(oneDigitHour);
  EXPECT_EQ(*oneDigitHour, sys_days(2024y / March / 5) + 4h + 7min + 9s);
  // Each string breaks the format in one way: no offset, an offset other than +0000, a one-digit
  // month, hour 24, a day February does not have, nothing at all, a T as separator, and a trailing
  // blank.
  for (const char* bad : {"2024-03-05 14:07:09", "2024-03-05 14:07:09 +0100", "2024-3-05 14:07:09 +0000",
                          "2024-03-05 24:07:09 +0000", "2024-02-30 10:00:00 +0000", "", "2024-03-05T14:07:09 +0000",
                          "2024-03-05 14:07:09 +0000 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseTestDate(bad));
  }
}

TEST(TestDuration, RoundsToMicrosecondsAndRefusesWhatDoesNotFit) {
  // Rounding is to the nearest microsecond, though the count is in nanoseconds: 1.2345674 s is
  // 1234567.4 us and gives 1234567000, while 1.2345675999 s is 1234567.5999 us and gives
  // 1234568000. The last case, 9e9 s, is 9e18 ns, just under the signed 64-bit limit of about
  // 9.22e18.
  struct Case {
    double seconds;
    int64_t ns;
  } cases[] = {{1.2345674, 1234567000}, {1.2345675999, 1234568000}, {0, 0}, {-2.5, -2500000000}, {9e9, 9000000000000000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    auto d = secondsToDuration(c.seconds);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->count(), c.ns);
  }
  // 9.3e9 s would be 9.3e18 ns, past what a signed 64-bit count holds, so it must be refused
  // rather than wrapped. NaN compares false with every bound, so a plain "greater than the limit"
  // test would not catch it.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     9.3e9, -9.3e9, 1e300})
    EXPECT_FALSE(secondsToDuration(bad)) << bad;
}

// The order of the members matters: l is built from log, debug and dir, so they have to be
// declared before it. Destruction runs in reverse, so the fixture lets go of the listener before
// the folder.
class Listener : public ::testing::Test {
 protected:
  std::shared_ptr<StringWriter> log = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> debug = std::make_shared<StringWriter>();
  ql::testsim::TempDir dir;
  std::shared_ptr<TestListener> l = NewTestListener(log, debug, dir.Path());
};

TEST_F(Listener, SuiteLifecycleWithCasesFailuresStallsAndDurations) {
  l->testSuiteDidStart("Suite", kDate);
  l->testCaseDidStartForClass("Suite", "testA");
  l->testCaseFailedForClass("Suite", "testA", "boom", "/a.m", 7);
  l->testCaseDidFinishForTest("Suite", "testA", "failure", 0.5);  // the device's word replaces "failed"
  l->testCaseDidStartForClass("Suite", "testB");
  l->testCaseStalled("Suite", "testB", "/b.m", 9);
  l->testCaseDidFinishForTest("Suite", "testB", "passed", 1.2345674);  // a stall keeps its status
  l->testCaseDidFinishForTest("Suite", "nobody", "passed", 1);          // matches nothing
  l->testSuiteFinished("Other", kDate, 2, 1, 0, 0, 1, 2, 0, 0);         // not the running suite
  EXPECT_TRUE(l->TestSuites().empty());
  // The name matches now, so this call closes the suite. The first duration, 1.5, becomes
  // TestDuration; the second is NaN, cannot be converted and is reported as 0 instead of costing
  // the whole suite.
  l->testSuiteFinished("Suite", "2024-03-05 14:07:11 +0000", 2, 1, 0, 0, 1.5, std::nan(""), 0, 0);

  auto suites = l->TestSuites();
  ASSERT_EQ(suites.size(), 1u);
  const TestSuite& s = suites[0];
  EXPECT_EQ(s.Name, "Suite");
  EXPECT_EQ(s.StartDate, sys_days(2024y / March / 5) + 14h + 7min + 9s);
  EXPECT_EQ(s.EndDate, sys_days(2024y / March / 5) + 14h + 7min + 11s);
  EXPECT_EQ(s.TestDuration, 1500ms);
  EXPECT_EQ(s.TotalDuration, 0ns);
  ASSERT_EQ(s.TestCases.size(), 2u);
  EXPECT_EQ(s.TestCases[0].Status, "failure");
  // The finish event replaced the status only; the message, file and line from the earlier failure
  // stay with the case.
  EXPECT_EQ(s.TestCases[0].Err, (TestError{"boom", "/a.m", 7}));
  EXPECT_EQ(s.TestCases[0].Duration, 500ms);
  EXPECT_EQ(s.TestCases[1].Status, "stalled");
  EXPECT_EQ(s.TestCases[1].Err, (TestError{"Test case stalled", "/b.m", 9}));
  // The late "passed" does not change the stalled status, but its duration is still taken, rounded
  // from 1234567.4 us.
  EXPECT_EQ(s.TestCases[1].Duration, 1234567us);
}

TEST_F(Listener, SuitesClosedByANewerStartAndCasesWithoutASuite) {
  // Opened ahead of the first event, because the warnings checked below are logged while the
  // events arrive.
  ql::log::Capture cap(ql::log::Sink::kStderr);
  l->testCaseDidStartForClass("Loose", "t1");  // no running suite: a suite of its own, not running
  l->testCaseDidStartForClass("Loose", "t2");  // and another one
  l->testSuiteDidStart("First", kDate);
  l->testSuiteDidStart("Second", "2024-03-05 14:07:09");  // closes First; unreadable date
  auto suites = l->TestSuites();
  // Two suites named Loose and the closed First. Second is still running and therefore not in the
  // list.
  ASSERT_EQ(suites.size(), 3u);
  EXPECT_EQ(suites[0].Name, "Loose");
  EXPECT_EQ(suites[1].Name, "Loose");
  EXPECT_EQ(suites[0].TestCases.size(), 1u);
  EXPECT_EQ(suites[1].TestCases[0].MethodName, "t2");
  EXPECT_EQ(suites[2].Name, "First");
  // First never got a finish event of its own, so at this point its end date is the default time
  // point and not a time taken from Second.
  EXPECT_EQ(suites[2].EndDate, TimePoint{});
  EXPECT_TRUE(Contains(cap.Writes(), "finalizing the previous one"));
  EXPECT_TRUE(Contains(cap.Writes(), "Cannot parse test suite start date"));

  l->FinishWithError(ql::Error("gone"));  // closes the running suite with the date of now
  suites = l->TestSuites();
  ASSERT_EQ(suites.size(), 4u);
  EXPECT_EQ(suites[3].Name, "Second");
  // The start date that could not be parsed was replaced by the current time. The hour of slack
  // only has to tell that apart from a default or 2024 date.
  EXPECT_LT(std::chrono::abs(suites[3].StartDate - system_clock::now()), 1h);
}

TEST_F(Listener, FailureForAnUnknownTest) {
  ql::log::Capture cap(ql::log::Sink::kStderr);
  // With the running suite carrying the class's name the case is added as failed.
  l->testSuiteDidStart("Cls", kDate);
  l->testCaseFailedForClass("Cls", "ghost", "why", "/f.m", 3);
  // With no suite of that name there is nowhere to put it: dropped after the warning.
  l->testCaseFailedForClass("Elsewhere", "ghost", "why", "/f.m", 3);
  // Closes the running suite; without this TestSuites() would not show the added case.
  l->FinishWithError(ql::Error("end"));
  auto suites = l->TestSuites();
  ASSERT_EQ(suites.size(), 1u);
  ASSERT_EQ(suites[0].TestCases.size(), 1u);
  EXPECT_EQ(suites[0].TestCases[0].MethodName, "ghost");
  EXPECT_EQ(suites[0].TestCases[0].Status, "failed");
  const auto writes = cap.Writes();
  // The warning comes before the search for a suite, so both calls log it although only the first
  // one adds a case.
  EXPECT_EQ(std::count_if(writes.begin(), writes.end(),
                          [](const std::string& w) { return w.find("unknown test, adding it to suite") != w.npos; }),
            2);
}

TEST_F(Listener, FinishedSignalFiresOnceAndKeepsTheLastError) {
  // Fetched before the end on purpose: this copy has to see a firing that happens later, which is
  // how a waiting caller uses it.
  ql::Signal done = l->Done();
  EXPECT_FALSE(done.Fired());
  l->FinishWithError(ql::Error("first"));
  EXPECT_TRUE(done.Fired());
  // A second end is allowed. The signal is already fired and stays so, while the newer error
  // replaces the older one.
  l->FinishWithError(ql::Error("second"));
  ASSERT_TRUE(l->Err());
  EXPECT_EQ(l->Err()->Message(), "second");
  l->didFailToBootstrapWithError(ql::Error("bootstrap"));  // recorded after the end as well
  EXPECT_EQ(l->Err()->Message(), "bootstrap");

  // No writers and no attachment folder: the calls below pass neither log text nor attachments.
  auto other = NewTestListener(nullptr, nullptr, "");
  other->testSuiteDidStart("Kept", kDate);
  other->initializationForUITestingDidFailWithError(ql::Error("ui"));
  EXPECT_TRUE(other->Done().Fired());
  EXPECT_TRUE(other->TestSuites().empty());  // the running suite stays where it is
  // After a reset the listener can serve another run: the error is gone and Done() is unfired. The
  // signal is asked for again here instead of being kept from before the reset.
  other->reset();
  EXPECT_FALSE(other->Done().Fired());
  EXPECT_FALSE(other->Err());
  // The regular end of a run fires the signal as FinishWithError does, but leaves no error, so a
  // caller has to look at Err() to tell the two apart.
  other->didFinishExecutingTestPlan();
  EXPECT_TRUE(other->Done().Fired());
  EXPECT_FALSE(other->Err());
}

TEST_F(Listener, LogTextGoesToItsWriterUnchanged) {
  l->LogMessage("plain ");
  l->LogMessage("text");
  l->LogDebugMessage("debug\n");
  // No line break or prefix is added per call, so two messages join into one text; callers supply
  // their own newlines.
  EXPECT_EQ(log->Text(), "plain text");
  EXPECT_EQ(debug->Text(), "debug\n");
}

// The stdout copier and both DTX readers log at once; the writers themselves are not thread-safe.
TEST(ListenerThreads, LogCallsFromTwoThreadsKeepEveryLineWhole) {
  // One writer serves as both log and debug log. The listener therefore has to hold the same lock
  // in LogMessage and LogDebugMessage; a lock for each log would let both threads into this writer
  // at once.
  auto log = std::make_shared<ql::io::BytesWriter>();
  ql::testsim::TempDir dir;
  auto l = NewTestListener(log, log, dir.Path());
  constexpr int kLines = 20000;
  auto writer = [&](char who, bool debug) {
    for (int i = 0; i < kLines; ++i) {
      const std::string line = fmt::format("{} line {:05d}\n", who, i);
      if (debug) l->LogDebugMessage(line);
      else l->LogMessage(line);
    }
  };
  std::thread a(writer, 'a', false), b(writer, 'b', true);
  a.join();
  b.join();
  std::string text(log->bytes.begin(), log->bytes.end());
  // The next number expected for each letter, starting at 0 on first use. The two threads may
  // interleave in any way, but within one letter the numbers must rise by one, so a lost, doubled
  // or torn line fails at its place.
  std::map<char, int> next;
  size_t start = 0, lines = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
    const std::string line = text.substr(start, end - start);
    ASSERT_EQ(line.size(), 12u) << line;
    ASSERT_EQ(line, fmt::format("{} line {:05d}", line[0], next[line[0]])) << "lines arrive whole and in order";
    ++next[line[0]];
  }
  // The loop leaves start just behind the last newline, so equality means that no unfinished piece
  // follows it.
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(lines, size_t(2 * kLines));
  // One write per call, 40000 in total: a message is handed to the writer in one piece and not
  // split into several writes.
  EXPECT_EQ(log->writeSizes.size(), size_t(2 * kLines));
}

// Builds an attachment whose type and timestamp are fixed values that the test compares again
// after the listener has copied them.
nska::XCTAttachment Attachment(std::string name, std::string payload) {
  nska::XCTAttachment a;
  a.Name = std::move(name);
  a.Payload.assign(payload.begin(), payload.end());
  a.UniformTypeIdentifier = "public.png";
  a.Timestamp = 12.5;
  return a;
}

TEST_F(Listener, ActivityAttachmentsAreWrittenUnderNewNames) {
  nska::XCActivityRecord record;
  record.Title = "Screenshot";
  record.ActivityType = "com.apple.dt.xctest.activity-type.attachmentContainer";
  // The middle attachment has an empty payload on purpose: it still has to get a file, a path and
  // an entry of its own.
  record.Attachments = {Attachment("one", "PNG1"), Attachment("two", ""), Attachment("three", "PNG3")};
  l->testSuiteDidStart("Cls", kDate);
  l->testCaseDidStartForClass("Cls", "testA");
  // Adds the record's attachments to the case that matches class and method, so that case must
  // have been started first.
  l->testCaseFinished("Cls", "testA", record);
  l->FinishWithError(ql::Error("end"));
  auto suites = l->TestSuites();
  ASSERT_EQ(suites.size(), 1u);
  const auto& atts = suites[0].TestCases[0].Attachments;
  ASSERT_EQ(atts.size(), 3u);
  std::set<std::string> names;
  for (size_t i = 0; i < atts.size(); ++i) {
    SCOPED_TRACE(i);
    const auto p = std::filesystem::path(atts[i].Path);
    EXPECT_EQ(p.parent_path(), std::filesystem::path(dir.Path()));
    const std::string name = p.filename().string();
    // The file name is a bare UUID of 36 characters: neither the attachment's own name nor an
    // extension goes into it. Index 14 is the first digit of the third group, after 8 + 1 + 4 + 1
    // characters, where the version stands.
    ASSERT_EQ(name.size(), 36u);
    EXPECT_EQ(name[14], '4');  // version 4
    EXPECT_EQ(name, [&] { std::string s = name; std::transform(s.begin(), s.end(), s.begin(), ::tolower); return s; }());
    names.insert(name);
    std::ifstream in(p, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, std::string(record.Attachments[i].Payload.begin(), record.Attachments[i].Payload.end()));
    EXPECT_EQ(atts[i].Name, record.Attachments[i].Name);
    // Type holds the activity type of the whole record; the attachment's own type is kept apart in
    // UniformTypeIdentifier.
    EXPECT_EQ(atts[i].Type, record.ActivityType);
    EXPECT_EQ(atts[i].Activity, "Screenshot");
    EXPECT_EQ(atts[i].UniformTypeIdentifier, "public.png");
    EXPECT_EQ(atts[i].Timestamp, 12.5);
  }
  // The set drops duplicates, so three entries prove that no two attachments share a file.
  EXPECT_EQ(names.size(), 3u);
}

TEST_F(Listener, ActivityForClassNoneGoesToTheLastCaseAndUnwritableFilesAreSkipped) {
  ql::log::Capture cap(ql::log::Sink::kStderr);
  nska::XCActivityRecord record;
  record.Attachments = {Attachment("a", "x")};
  l->testCaseFinished("none", "none", record);  // no running suite: only logged
  l->testSuiteDidStart("Cls", kDate);
  l->testCaseDidStartForClass("Cls", "first");
  l->testCaseDidStartForClass("Cls", "last");
  // No case is called "none", yet the record is not lost: it goes to the case started last, which
  // is why "first" stays without attachments below.
  l->testCaseFinished("none", "none", record);
  // The listener does not create the missing folder, so the write fails. The case survives and
  // only the attachment is left out, so a listed attachment is one whose file was written.
  auto blocked = NewTestListener(nullptr, nullptr, dir.Path() + "/no/such/folder");
  blocked->testSuiteDidStart("Cls", kDate);
  blocked->testCaseDidStartForClass("Cls", "t");
  blocked->testCaseFinished("Cls", "t", record);
  l->FinishWithError(ql::Error("end"));
  blocked->FinishWithError(ql::Error("end"));
  auto suites = l->TestSuites();
  EXPECT_TRUE(suites[0].TestCases[0].Attachments.empty());
  EXPECT_EQ(suites[0].TestCases[1].Attachments.size(), 1u);
  EXPECT_TRUE(blocked->TestSuites()[0].TestCases[0].Attachments.empty());
  EXPECT_TRUE(Contains(cap.Writes(), "failed writing attachments to disk"));
}

// Two reader threads feed one listener while the runner's thread reads the results; the copies
// never see a half-made case. Run under the thread sanitizer.
TEST_F(Listener, ConcurrentEventsAndReads) {
  constexpr int kCases = 300;
  // Both threads use the same method names under different classes. A finish event matched by
  // method alone could land on the other thread's case and leave one without its status.
  auto feed = [&](const std::string& cls) {
    for (int i = 0; i < kCases; ++i) {
      l->testCaseDidStartForClass(cls, "t" + std::to_string(i));
      l->testCaseDidFinishForTest(cls, "t" + std::to_string(i), "passed", 0.001);
    }
  };
  // Has to come before the threads start: a case that begins with no running suite gets a suite of
  // its own, and the single suite expected below would not hold.
  l->testSuiteDidStart("Shared", kDate);
  std::thread a(feed, "A"), b(feed, "B");
  for (int i = 0; i < 200; ++i) {
    // Sets the error from this thread as well, so that state is written while the other two are
    // inside the listener.
    l->SetErr(ql::Error("reader " + std::to_string(i)));
    for (const auto& s : l->TestSuites())
      for (const auto& c : s.TestCases) ASSERT_TRUE(c.Status.empty() || c.Status == "passed") << c.Status;
  }
  a.join();
  b.join();
  // Called only after both joins, since a case started after the suite closed would end up in a
  // separate suite.
  l->FinishWithError(ql::Error("end"));
  auto suites = l->TestSuites();
  ASSERT_EQ(suites.size(), 1u);
  ASSERT_EQ(suites[0].TestCases.size(), size_t(2 * kCases));
  for (const auto& c : suites[0].TestCases) EXPECT_EQ(c.Status, "passed") << c.ClassName << c.MethodName;
}

}  // namespace
}  // namespace ios::testmanagerd
