/*
 * Turns method calls that arrive as DTX messages from a test run into calls on a TestListener.
 * Dispatch reads the selector from the payload, handles the two "ready" selectors itself and looks
 * up the others in a static table whose rows decode the archived arguments and call the listener.
 * Failures take two paths: a missing or unreadable argument comes back as an error and the row
 * stops quietly, while a value of the wrong kind is thrown as handlingFailure and becomes the
 * listener's error. The runner-ready call is answered with an archived configuration, and calls
 * that go through the table are acknowledged after their row has run.
 */
#include "ios/testmanagerd/proxy_dispatcher.h"

#include <functional>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "ios/error_text.h"
#include "ios/nskeyedarchiver/archiver.h"
#include "platform/base/context.h"
#include "platform/base/log.h"
#include "platform/base/stack_text.h"

namespace ios::testmanagerd {

namespace nska = ios::nskeyedarchiver;
using dtx::Message;
using nska::Value;

// Holds one message at most and never blocks. When the slot is taken the new message is refused
// and the earlier one stays.
bool MessageQueue::TryPut(const Message& msg) {
  std::lock_guard lock(mu_);
  if (slot_) return false;
  slot_ = msg;
  return true;
}

std::optional<Message> MessageQueue::TryTake() {
  std::lock_guard lock(mu_);
  std::optional<Message> out = std::move(slot_);
  // Moving from an optional leaves it engaged with a moved-from message. Without the reset TryPut
  // would go on seeing a full slot, and the next take would return that husk.
  slot_.reset();
  return out;
}

namespace {

// A failure inside the handling of one message; Dispatch turns it into the listener's error.
struct handlingFailure {
  std::string what;
};

// The first root of the archived argument at `index`, or the helper's error.
ql::Result<Value> archivedArg(std::string_view helper, size_t index, const Message& msg) {
  const auto& args = msg.Auxiliary.GetArguments();
  // An index past the end and an argument that is not a byte string both give null here, and so
  // the same error.
  const dtx::Bytes* bytes = index < args.size() ? args[index].AsBytes() : nullptr;
  if (bytes == nullptr) return ql::Fail(ql::Errorf("{}: {}\n{}", helper, "Unrecognized argument", ql::StackText(1)));
  auto roots = TRY(nska::Unarchive(*bytes));
  if (roots.empty()) return ql::Fail(ql::Errorf("{}: Argument is of unknown type", helper));
  return std::move(roots.front());
}

// Throws where archivedArg returns an error, so a wrong kind skips the ARG early return and goes
// straight to the catch in Dispatch. Being noreturn, it lets the helpers end without a return
// statement after it.
[[noreturn]] void wrongKind(std::string_view helper, const Value& v, std::string_view want) {
  throw handlingFailure{fmt::format("{}: argument of type {}, expected {}", helper, nska::TypeName(v), want)};
}

template <typename T>
ql::Result<T> objectArg(std::string_view helper, size_t index, const Message& msg) {
  Value v = TRY(archivedArg(helper, index, msg));
  const T* obj = v.As<T>();
  if (obj == nullptr) wrongKind(helper, v, T::kClassName);
  // Returned as a copy, because obj points into the local v.
  return *obj;
}

// The result refers into id, so the identifier must outlive its use. The rows keep it in a local
// variable for the length of the listener call.
const std::string& identifierClass(const nska::XCTTestIdentifier& id) {
  if (id.C.empty()) throw handlingFailure{"test identifier without components"};
  return id.C[0];
}

const std::string& identifierMethod(const nska::XCTTestIdentifier& id) {
  // An identifier with the single component "LoginTests" names a class only and fails with "test
  // identifier with 1 components, no method". Components after the second are ignored.
  if (id.C.size() < 2) throw handlingFailure{fmt::format("test identifier with {} components, no method", id.C.size())};
  return id.C[1];
}

// The text of a log row: an archive that cannot be read drops the line; one without a root or
// with another kind of root is a handling failure.
std::optional<std::string> logArg(const Message& m) {
  const auto& args = m.Auxiliary.GetArguments();
  const dtx::Bytes* bytes = args.empty() ? nullptr : args[0].AsBytes();
  // A first argument that is absent or is not a byte string drops the line in the same way as an
  // unreadable archive.
  if (bytes == nullptr) return std::nullopt;
  auto roots = nska::Unarchive(*bytes);
  if (!roots) return std::nullopt;
  if (roots->empty()) throw handlingFailure{"log message archive without a root object"};
  if (const std::string* s = roots->front().AsString()) return *s;
  wrongKind("log message", roots->front(), "string");
}

// Rows read their arguments in order and stop silently at the first helper error.
#define ARG(var, expr)     \
  auto var##_r = (expr);   \
  if (!var##_r) return;    \
  auto var = std::move(*var##_r)

// One table entry: the argument count that Dispatch checks first, and the handler that runs if it
// matches. Rows with -1 only write a log line or make a listener call without arguments, so they
// do not depend on what was sent.
struct Row {
  int count;  // -1: not checked
  std::function<void(const Message&, TestListener&)> handle;
};

// Built once, on the first call, and only read afterwards. The keys are views, which is sound
// because they are string literals; a key made from a temporary string would dangle.
const std::unordered_map<std::string_view, Row>& rows() {
  static const std::unordered_map<std::string_view, Row> table = [] {
    std::unordered_map<std::string_view, Row> t;
    t["_XCT_logMessage:"] = {1, [](const Message& m, TestListener& l) {
                               if (auto text = logArg(m)) l.LogDebugMessage(*text);
                             }};
    t["_XCT_logDebugMessage:"] = {1, [](const Message& m, TestListener& l) {
                                    if (auto text = logArg(m)) l.LogMessage(*text);
                                  }};
    t["_XCT_getProgressForLaunch:"] = {-1, [](const Message&, TestListener&) {
                                         ql::log::Debug("_XCT_getProgressForLaunch received. ");
                                       }};
    t["_XCT_testSuite:didStartAt:"] = {2, [](const Message& m, TestListener& l) {
                                         ARG(name, extractStringArg(0, m));
                                         ARG(date, extractStringArg(1, m));
                                         l.testSuiteDidStart(name, date);
                                       }};
    t["_XCT_didBeginExecutingTestPlan"] = {-1, [](const Message&, TestListener&) {
                                             ql::log::Debug("_XCT_didBeginExecutingTestPlan received. Executing test.");
                                           }};
    t["_XCT_didFinishExecutingTestPlan"] = {-1, [](const Message&, TestListener& l) {
                                              ql::log::Debug("_XCT_didFinishExecutingTestPlan received. Closing test.");
                                              l.didFinishExecutingTestPlan();
                                            }};
    t["_XCT_didFailToBootstrapWithError:"] = {1, [](const Message& m, TestListener& l) {
                                                ARG(err, extractNSErrorArg(0, m));
                                                l.didFailToBootstrapWithError(err.AsError());
                                              }};
    // Shared by three selectors. Only the identifier in argument 0 is decoded; the second argument
    // of the two longer forms counts towards the length check but is never read, so its type does
    // not matter.
    auto caseStart = [](const Message& m, TestListener& l) {
      ARG(id, extractTestIdentifierArg(0, m));
      l.testCaseDidStartForClass(identifierClass(id), identifierMethod(id));
    };
    t["_XCT_testCaseDidStartWithIdentifier:"] = {1, caseStart};
    t["_XCT_testCaseDidStartWithIdentifier:iteration:"] = {2, caseStart};
    t["_XCT_testCaseDidStartWithIdentifier:testCaseRunConfiguration:"] = {2, caseStart};
    t["_XCT_didBeginInitializingForUITesting"] = {-1, [](const Message&, TestListener&) {
                                                    ql::log::Debug("_XCT_didBeginInitializingForUITesting received. ");
                                                  }};
    t["_XCT_testCase:method:didFinishActivity:"] = {3, [](const Message& m, TestListener& l) {
                                                      ARG(cls, extractStringArg(0, m));
                                                      ARG(method, extractStringArg(1, m));
                                                      // The arguments are decoded before the listener is
                                                      // called, so a bad record means no call at all and
                                                      // not a partial report.
                                                      ARG(record, extractActivityRecordArg(2, m));
                                                      l.testCaseFinished(cls, method, record);
                                                    }};
    t["_XCT_testCase:method:willStartActivity:"] = {-1, [](const Message&, TestListener&) {
                                                      ql::log::Debug("_XCT_testCase:method:willStartActivity: received.");
                                                    }};
    t["_XCT_testSuiteWithIdentifier:didStartAt:"] = {2, [](const Message& m, TestListener& l) {
                                                       ARG(id, extractTestIdentifierArg(0, m));
                                                       // An identifier without components is ignored here,
                                                       // whereas identifierClass would raise a failure for
                                                       // it. The suite named "All tests" is not reported as
                                                       // started, and its date is not decoded.
                                                       if (id.C.empty() || id.C[0] == "All tests") return;
                                                       ARG(date, extractStringArg(1, m));
                                                       l.testSuiteDidStart(id.C[0], date);
                                                     }};
    t["_XCT_testCaseDidStartForTestClass:method:"] = {2, [](const Message& m, TestListener& l) {
                                                        ARG(cls, extractStringArg(0, m));
                                                        ARG(method, extractStringArg(1, m));
                                                        l.testCaseDidStartForClass(cls, method);
                                                      }};
    t["_XCT_testCaseWithIdentifier:didRecordIssue:"] = {
        2, [](const Message& m, TestListener& l) {
          ARG(id, extractTestIdentifierArg(0, m));
          ARG(issue, extractIssueArg(1, m));
          // A reference into the local issue, which stays alive until the listener returns. The
          // file and line of the failure come from this nested location, not from arguments of
          // their own as in the class and method form below.
          const auto& loc = issue.SourceCodeContext.Location;
          l.testCaseFailedForClass(identifierClass(id), identifierMethod(id), issue.CompactDescription,
                                   loc.FileUrl.Path, loc.LineNumber);
        }};
    t["_XCT_testCaseWithIdentifier:didFinishActivity:"] = {2, [](const Message& m, TestListener& l) {
                                                             ARG(id, extractTestIdentifierArg(0, m));
                                                             ARG(record, extractActivityRecordArg(1, m));
                                                             l.testCaseFinished(identifierClass(id), identifierMethod(id),
                                                                                record);
                                                           }};
    t["_XCT_testCaseWithIdentifier:willStartActivity:"] = {
        -1, [](const Message&, TestListener&) {
          ql::log::Debug("_XCT_testCaseWithIdentifier:willStartActivity: received.");
        }};
    t["_XCT_initializationForUITestingDidFailWithError:"] = {1, [](const Message& m, TestListener& l) {
                                                               ARG(err, extractNSErrorArg(0, m));
                                                               l.initializationForUITestingDidFailWithError(err.AsError());
                                                             }};
    t["_XCT_testMethod:ofClass:didMeasureMetric:file:line:"] = {
        -1, [](const Message&, TestListener&) {
          ql::log::Debug("_XCT_testMethod:ofClass:didMeasureMetric:file:line: received.");
        }};
    t["_XCT_testCase:method:didStallOnMainThreadInFile:line:"] = {4, [](const Message& m, TestListener& l) {
                                                                    ARG(cls, extractStringArg(0, m));
                                                                    ARG(method, extractStringArg(1, m));
                                                                    ARG(file, extractStringArg(2, m));
                                                                    ARG(line, extractUint64Arg(3, m));
                                                                    l.testCaseStalled(cls, method, file, line);
                                                                  }};
    t["_XCT_testCaseWithIdentifier:didFinishWithStatus:duration:"] = {
        3, [](const Message& m, TestListener& l) {
          // Identifier form of the finish report. It ends in the same listener call as the class
          // and method form below, so a listener sees no difference between the two.
          ARG(id, extractTestIdentifierArg(0, m));
          ARG(status, extractStringArg(1, m));
          ARG(seconds, extractFloat64Arg(2, m));
          l.testCaseDidFinishForTest(identifierClass(id), identifierMethod(id), status, seconds);
        }};
    t["_XCT_testCaseDidFailForTestClass:method:withMessage:file:line:"] = {
        5, [](const Message& m, TestListener& l) {
          ARG(cls, extractStringArg(0, m));
          ARG(method, extractStringArg(1, m));
          ARG(message, extractStringArg(2, m));
          ARG(file, extractStringArg(3, m));
          // The line number must decode as uint64; any other kind raises a failure and the test
          // failure itself is not passed on.
          ARG(line, extractUint64Arg(4, m));
          l.testCaseFailedForClass(cls, method, message, file, line);
        }};
    t["_XCT_testCaseDidFinishForTestClass:method:withStatus:duration:"] = {
        4, [](const Message& m, TestListener& l) {
          ARG(cls, extractStringArg(0, m));
          ARG(method, extractStringArg(1, m));
          ARG(status, extractStringArg(2, m));
          ARG(seconds, extractFloat64Arg(3, m));
          l.testCaseDidFinishForTest(cls, method, status, seconds);
        }};
    t["_XCT_testSuite:didFinishAt:runCount:withFailures:unexpected:testDuration:totalDuration:"] = {
        7, [](const Message& m, TestListener& l) {
          ARG(name, extractStringArg(0, m));
          ARG(date, extractStringArg(1, m));
          ARG(runCount, extractUint64Arg(2, m));
          ARG(failures, extractUint64Arg(3, m));
          ARG(unexpected, extractUint64Arg(4, m));
          ARG(testSeconds, extractFloat64Arg(5, m));
          ARG(totalSeconds, extractFloat64Arg(6, m));
          // This selector has no skip, expected-failure or uncaught-exception counts, so zeros
          // fill those places. With run 12, failures 3 and unexpected 1 the listener gets 12, 3,
          // 0, 0, the two durations, then 1, 0.
          l.testSuiteFinished(name, date, runCount, failures, 0, 0, testSeconds, totalSeconds, unexpected, 0);
        }};
    t["_XCT_testSuiteWithIdentifier:didFinishAt:runCount:skipCount:failureCount:expectedFailureCount:"
      "uncaughtExceptionCount:testDuration:totalDuration:"] = {
        9, [](const Message& m, TestListener& l) {
          ARG(id, extractTestIdentifierArg(0, m));
          ARG(date, extractStringArg(1, m));
          ARG(runCount, extractUint64Arg(2, m));
          // The message sends the skip count before the failure count, but the listener takes
          // failures first. Run 10, skip 2, failures 1 is therefore passed on as 10, 1, 2. Keep
          // the two orders apart when editing this row.
          ARG(skip, extractUint64Arg(3, m));
          ARG(failures, extractUint64Arg(4, m));
          ARG(expected, extractUint64Arg(5, m));
          ARG(uncaught, extractUint64Arg(6, m));
          ARG(testSeconds, extractFloat64Arg(7, m));
          ARG(totalSeconds, extractFloat64Arg(8, m));
          if (id.C.empty()) return;
          // The 0 before the uncaught count is the place of the unexpected count, which this
          // selector does not carry.
          l.testSuiteFinished(id.C[0], date, runCount, failures, skip, expected, testSeconds, totalSeconds, 0,
                              uncaught);
        }};
    return t;
  }();
  return table;
}

#undef ARG

// These two selectors stay out of the table because they need members of the dispatcher, while a
// row is given only the message and the listener.
constexpr std::string_view kRunnerReady = "_XCT_testRunnerReadyWithCapabilities:";
constexpr std::string_view kBundleReady = "_XCT_testBundleReadyWithProtocolVersion:minimumVersion:";

}  // namespace

// Pattern of the scalar helpers: a missing or unreadable argument is a returned error, a value of
// another kind is thrown. The name passed along appears in the error text, so it should match the
// function.
ql::Result<std::string> extractStringArg(size_t index, const Message& msg) {
  Value v = TRY(archivedArg("extractStringArg", index, msg));
  if (const std::string* s = v.AsString()) return *s;
  wrongKind("extractStringArg", v, "string");
}

ql::Result<double> extractFloat64Arg(size_t index, const Message& msg) {
  Value v = TRY(archivedArg("extractFloat64Arg", index, msg));
  if (const double* d = v.AsFloat64()) return *d;
  wrongKind("extractFloat64Arg", v, "float64");
}

ql::Result<uint64_t> extractUint64Arg(size_t index, const Message& msg) {
  Value v = TRY(archivedArg("extractUint64Arg", index, msg));
  if (const uint64_t* u = v.AsUint64()) return *u;
  wrongKind("extractUint64Arg", v, "uint64");
}

// This and the next three differ only in the archived class they ask for. objectArg takes the
// expected name for its error text from the class's own kClassName.
ql::Result<nska::NSError> extractNSErrorArg(size_t index, const Message& msg) {
  return objectArg<nska::NSError>("extractNSErrorArg", index, msg);
}
ql::Result<nska::XCTTestIdentifier> extractTestIdentifierArg(size_t index, const Message& msg) {
  return objectArg<nska::XCTTestIdentifier>("extractTestIdentifierArg", index, msg);
}
ql::Result<nska::XCTIssue> extractIssueArg(size_t index, const Message& msg) {
  return objectArg<nska::XCTIssue>("extractIssueArg", index, msg);
}
ql::Result<nska::XCActivityRecord> extractActivityRecordArg(size_t index, const Message& msg) {
  return objectArg<nska::XCActivityRecord>("extractActivityRecordArg", index, msg);
}

// Dispatch calls this before a row runs, so the helpers normally find an argument at each index
// the row uses. The stack text is added to the message for diagnosis.
ql::Status assertArgumentsLengthEqual(size_t expectedLength, const Message& msg) {
  if (msg.Auxiliary.GetArguments().size() == expectedLength) return {};
  return ql::Fail(ql::Errorf("assertArgumentsLengthEqual: {}\n{}", "Unexpected number of DTX message arguments",
                             ql::StackText(1)));
}

void proxyDispatcher::runnerReady(const Message& msg) {
  ql::log::Debug("received testRunnerReadyWithCapabilities");
  // Stays a default Value when no responder is set or the responder fails, and is then archived
  // and sent like a real configuration.
  Value config;
  if (testRunnerReadyWithCapabilities) {
    // The responder's error is not looked at: the reply goes out either way.
    if (auto v = testRunnerReadyWithCapabilities(msg)) config = std::move(*v);
  }
  // Stays empty if archiving fails; the reply is still encoded and sent with that empty payload.
  dtx::Bytes payload;
  if (auto archived = nska::ArchiveBin(config)) {
    payload = std::move(*archived);
  } else {
    // The runner then gets no configuration and the run cannot start: say so loudly.
    ql::log::Error("cannot archive the test configuration for the runner-ready reply",
                   {{"error", archived.error().Message()}});
  }
  // The reply repeats the identifier and channel code of the request, which tie it to the call it
  // answers.
  auto bytes = dtx::Encode(msg.Identifier, 1, msg.ChannelCode, false, dtx::ResponseWithReturnValueInPayload, payload,
                           dtx::NewPrimitiveDictionary());
  if (!bytes) return;
  ql::log::Debug("sending response for capabs");
  // Closing the connection ends a write that the peer does not take; a failure is not reported.
  if (dtxConnection != nullptr) (void)dtxConnection->Send(ql::Background(), *bytes);
}

// Handles one message from start to end. Table rows run before the acknowledgement, so a slow
// listener delays it. The two ready selectors return early and do not reach the acknowledgement at
// the end.
void proxyDispatcher::Dispatch(const Message& msg) {
  // Without a connection only the trace line is written, so a dispatcher can be driven with no
  // peer attached.
  auto ack = [&] {
    if (dtxConnection != nullptr) dtx::SendAckIfNeeded(*dtxConnection, msg);
    ql::log::Tracef("dispatcher received: {}", msg.String());
  };
  // A bare dispatcher has no listener to feed.
  if (testListener == nullptr) {
    ack();
    return;
  }
  try {
    // A method call carries exactly one payload value, its selector. Anything else is acknowledged
    // and otherwise ignored, which also makes the index 0 below valid.
    if (msg.Payload.size() != 1) {
      ack();
      return;
    }
    const std::string* sel = msg.Payload[0].AsString();
    if (sel == nullptr) throw handlingFailure{fmt::format("selector of type {}", nska::TypeName(msg.Payload[0]))};
    const std::string& selector = *sel;
    // Messages that carry debug log text get no line of their own here. Testing the level first
    // avoids building the string when debug output is off.
    if (selector.find("logDebugMessage") == std::string::npos && ql::log::Enabled(ql::log::Level::kDebug))
      ql::log::Debug("Method: " + CutViewForError(selector));
    if (selector == kRunnerReady) {
      runnerReady(msg);
      return;
    }
    if (selector == kBundleReady) {
      // If a bundle-ready message is still waiting to be taken, TryPut refuses this one and it is
      // dropped. Without a channel it is ignored.
      if (testBundleReadyChannel) (void)testBundleReadyChannel->TryPut(msg);
      return;
    }
    const auto& table = rows();
    if (auto it = table.find(selector); it != table.end()) {
      const Row& row = it->second;
      ql::Status st;
      // For rows with -1 the status keeps its default, which is success, so the handler runs. The
      // sign test must come before the cast, which would turn -1 into a huge count.
      if (row.count >= 0) st = assertArgumentsLengthEqual(size_t(row.count), msg);
      // A wrong count is recorded on the listener and the row is not run, but the message is still
      // acknowledged below.
      if (!st) testListener->SetErr(st.error());
      else row.handle(msg, *testListener);
    } else {
      // An unknown selector is no error: it is logged and acknowledged, so a device that calls
      // further methods does not end the run.
      ql::log::Info("device called local method", {{"sel", CutViewForError(selector)}});
    }
    ack();
  } catch (const handlingFailure& f) {
    // Only handlingFailure is caught. Another exception type, such as one thrown by a listener,
    // passes through to the caller of Dispatch.
    testListener->SetErr(ql::Errorf("Dispatch: {}\n{}", f.what, ql::StackText()));
  }
}

}  // namespace ios::testmanagerd
