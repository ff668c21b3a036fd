// The sink of one XCUITest run: builds the run's suites and cases from the test daemon's events,
// passes the runner's log text on, keeps the run's error and signals once when the run is over.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ios/nskeyedarchiver/classes.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "platform/base/signal.h"

namespace ios::testmanagerd {

using TestCaseStatus = std::string;
using TimePoint = std::chrono::system_clock::time_point;

struct TestError {
  std::string Message;
  std::string File;
  uint64_t Line = 0;
  bool operator==(const TestError&) const = default;
};

struct TestAttachment {
  std::string Name;
  std::string Path;
  std::string Type;
  double Timestamp = 0;
  std::string Activity;
  std::string UniformTypeIdentifier;
  bool operator==(const TestAttachment&) const = default;
};

struct TestCase {
  std::string ClassName;
  std::string MethodName;
  TestCaseStatus Status;
  TestError Err;
  std::chrono::nanoseconds Duration{0};
  std::vector<TestAttachment> Attachments;
};

struct TestSuite {
  std::string Name;
  TimePoint StartDate{};
  TimePoint EndDate{};  // the zero time until the suite finished
  std::chrono::nanoseconds TestDuration{0};
  std::chrono::nanoseconds TotalDuration{0};
  std::vector<TestCase> TestCases;
};

// The device's date text "2006-01-02 15:04:05 +0000" (hour with one or two digits) in UTC.
ql::Result<TimePoint> parseTestDate(std::string_view text);
// Seconds rounded to whole microseconds, as their six-decimal text reads back; not a number,
// infinite or beyond the range of a signed 64-bit nanosecond count fails.
ql::Result<std::chrono::nanoseconds> secondsToDuration(double seconds);

// One per run, shared by the runner and the dispatchers of the run's two connections; every
// operation may be called from any thread (one lock serialises them all).
class TestListener {
 public:
  TestListener(std::shared_ptr<ql::io::Writer> logWriter, std::shared_ptr<ql::io::Writer> debugLogWriter,
               std::string attachmentsDirectory);

  // Fires once when the run has finished (plan finished, bootstrap or UI-testing set-up failed,
  // FinishWithError).
  ql::Signal Done() const;
  // Closes the running suite into the results, keeps `err` (replacing an earlier one), finishes.
  void FinishWithError(ql::Error err);
  // The runner's text as it is, to the log writer / the debug log writer (no line end added).
  void LogMessage(std::string_view msg);
  void LogDebugMessage(std::string_view msg);

  // The results, copied under the lock: the closed suites in the order they were closed.
  std::vector<TestSuite> TestSuites() const;
  // The run's error, if one was recorded.
  std::optional<ql::Error> Err() const;
  // Replaces the run's error (the dispatcher's handling failures).
  void SetErr(ql::Error err);

  // The test daemon's events, fed by the test-event dispatcher.
  void executionFinished();
  void didFinishExecutingTestPlan();
  void didFailToBootstrapWithError(ql::Error err);
  void initializationForUITestingDidFailWithError(ql::Error err);
  void testSuiteDidStart(std::string_view suiteName, std::string_view date);
  void testSuiteFinished(std::string_view suiteName, std::string_view date, uint64_t testCount, uint64_t failures,
                         uint64_t skip, uint64_t expectedFailure, double testDuration, double totalDuration,
                         uint64_t unexpectedFailure, uint64_t uncaughtException);
  void testCaseDidStartForClass(std::string_view testClass, std::string_view testMethod);
  void testCaseFailedForClass(std::string_view testClass, std::string_view testMethod, std::string_view message,
                              std::string_view file, uint64_t line);
  void testCaseDidFinishForTest(std::string_view testClass, std::string_view testMethod, std::string_view status,
                                double duration);
  void testCaseStalled(std::string_view testClass, std::string_view method, std::string_view file, uint64_t line);
  void testCaseFinished(std::string_view testClass, std::string_view testMethod,
                        const nskeyedarchiver::XCActivityRecord& record);
  // Back to the state of a new listener, with a new signal.
  void reset();

 private:
  // Callers hold mu_.
  TestSuite* findTestSuite(std::string_view name);
  TestCase* findTestCase(std::string_view className, std::string_view methodName);
  void closeRunningSuite();

  const std::shared_ptr<ql::io::Writer> logWriter;
  const std::shared_ptr<ql::io::Writer> debugLogWriter;
  const std::string attachmentsDirectory;

  mutable std::mutex mu_;
  ql::Signal finished;
  std::optional<ql::Error> err;
  std::vector<TestSuite> testSuites;
  std::optional<TestSuite> runningTestSuite;
};

std::shared_ptr<TestListener> NewTestListener(std::shared_ptr<ql::io::Writer> logWriter,
                                              std::shared_ptr<ql::io::Writer> debugLogWriter,
                                              std::string attachmentsDirectory);

}  // namespace ios::testmanagerd
