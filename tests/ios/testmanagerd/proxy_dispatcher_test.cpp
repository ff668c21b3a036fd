/*
 * Feeds hand-built DTX method calls to a proxyDispatcher and checks what reaches the test
 * listener, its two writers, the bundle-ready queue and, in the last two tests, a loopback peer
 * that plays the device. Call builds each message, and ArgValue turns its arguments into archive
 * bytes, either read from the output of a Python script or archived on the spot. The Dispatch
 * fixture has no connection, so its tests look at state alone, while DispatchOnConnection adds a
 * socket pair and reads the raw answers. The listener gathers state from one message to the next,
 * so the order of calls inside a test matters.
 */
#include "ios/testmanagerd/proxy_dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <variant>

#include "ios/nskeyedarchiver/archiver.h"
#include "platform/base/log.h"
#include "platform/net/net.h"
#include "tests/ios/testmanagerd/string_writer.h"
#include "tests/support/sim/env.h"

namespace ios::testmanagerd {
namespace {

using namespace std::chrono;
namespace nska = ios::nskeyedarchiver;
using dtx::Bytes;
using dtx::Message;
using nska::Value;

// The archived arguments that the Python keyed archiver made (make_args.py).
const std::map<std::string, Bytes>& PyArgs() {
  // The static initialiser runs the script once per process, on first use. The archives are read
  // into memory, so later lookups need neither the script nor the temporary directory.
  static const std::map<std::string, Bytes> args = [] {
    std::map<std::string, Bytes> out;
    ql::testsim::TempDir dir;
    const std::string cmd = std::string("/usr/bin/python3 ") + QL_SOURCE_DIR + "/tests/ios/testmanagerd/make_args.py " +
                            dir.Path();
    // The empty map made on failure is cached as well, so the script is not tried again and the
    // SetUp of each later test reports the failure.
    if (std::system(cmd.c_str()) != 0) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
      std::ifstream in(e.path(), std::ios::binary);
      // The key is the file name without its last extension, so Py{"suite"} finds the file whose
      // stem is "suite".
      out[e.path().stem().string()] = Bytes((std::istreambuf_iterator<char>(in)), {});
    }
    return out;
  }();
  return args;
}

// An argument: a Python-made archive by name, or a value archived here.
struct Py {
  std::string name;
};
using Arg = std::variant<Py, Value>;

// Neither failure stops the test here. An unknown fixture name becomes a text value that names it,
// and a value that cannot be archived becomes an empty Value, so the mistake surfaces in the
// expectations of the test that asked for it.
Value ArgValue(const Arg& a) {
  if (const Py* p = std::get_if<Py>(&a)) {
    auto it = PyArgs().find(p->name);
    return it == PyArgs().end() ? Value(std::string("missing fixture ") + p->name) : Value(it->second);
  }
  auto archived = nska::ArchiveBin(std::get<Value>(a));
  return archived ? Value(*archived) : Value();
}

// Builds the message the way the dispatcher expects it: the selector is the single payload value
// and each argument is one auxiliary value. ExpectsReply is set by default, so a test that wants a
// message without a reply request has to clear it afterwards.
Message Call(std::string_view selector, const std::vector<Arg>& args = {}, int64_t identifier = 1) {
  Message m;
  m.Identifier = identifier;
  m.ExpectsReply = true;
  m.PayloadHeader.MessageType = dtx::Methodinvocation;
  m.Payload = {Value(selector)};
  for (const auto& a : args) {
    m.Auxiliary.values.push_back(ArgValue(a));
    // valueTypes runs parallel to values, so both grow by one entry for each argument.
    m.Auxiliary.valueTypes.push_back(dtx::t_bytearray);
  }
  return m;
}

constexpr const char* kDate = "2024-03-05 14:07:09 +0000";

// Members are built in declaration order: the listener needs both writers and the directory, and
// the dispatcher needs the queue and the listener, so d has to stay last.
class Dispatch : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works on missing
  // archives.
  void SetUp() override { ASSERT_FALSE(PyArgs().empty()) << "make_args.py failed"; }

  std::shared_ptr<StringWriter> log = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> debug = std::make_shared<StringWriter>();
  ql::testsim::TempDir dir;
  std::shared_ptr<TestListener> listener = NewTestListener(log, debug, dir.Path());
  std::shared_ptr<MessageQueue> bundleReady = std::make_shared<MessageQueue>();
  // The two null pointers stand for the configuration callback and the connection. Messages made
  // by Call ask for a reply, so dispatching them here also shows that a missing connection is
  // tolerated.
  proxyDispatcher d{bundleReady, nullptr, nullptr, "", listener};
};

// Three case starts are sent: testTwo by identifier, testThree by class and method, then testTwo
// again as an iteration. Each must give its own entry, in that order, whichever selector style
// reported it.
TEST_F(Dispatch, EventsOfARunBuildTheResults) {
  d.Dispatch(Call("_XCT_didBeginExecutingTestPlan"));
  d.Dispatch(Call("_XCT_testSuite:didStartAt:", {Py{"suite"}, Py{"date"}}));
  d.Dispatch(Call("_XCT_testCaseDidStartWithIdentifier:", {Py{"id_case"}}));
  d.Dispatch(Call("_XCT_testCaseWithIdentifier:didRecordIssue:", {Py{"id_case"}, Py{"issue"}}));
  d.Dispatch(Call("_XCT_testCaseWithIdentifier:didFinishActivity:", {Py{"id_case"}, Py{"activity"}}));
  d.Dispatch(Call("_XCT_testCaseWithIdentifier:didFinishWithStatus:duration:",
                  {Py{"id_case"}, Py{"status"}, Py{"seconds"}}));
  d.Dispatch(Call("_XCT_testCaseDidStartForTestClass:method:", {Py{"suite"}, Value("testThree")}));
  // testThree gets no finish message, so its final status "stalled" has to come from this one.
  d.Dispatch(Call("_XCT_testCase:method:didStallOnMainThreadInFile:line:",
                  {Py{"suite"}, Value("testThree"), Value("/src/Three.m"), Value(uint64_t(9))}));
  d.Dispatch(Call("_XCT_testCase:method:didFinishActivity:", {Py{"suite"}, Value("testThree"), Py{"activity"}}));
  // From here two entries are called testTwo. The failure and finish below name only class and
  // method and must land on the newer one, leaving the first entry "passed" with "issue two".
  d.Dispatch(Call("_XCT_testCaseDidStartWithIdentifier:iteration:", {Py{"id_case"}, Py{"count"}}));
  d.Dispatch(Call("_XCT_testCaseDidFailForTestClass:method:withMessage:file:line:",
                  {Py{"suite"}, Value("testTwo"), Value("again"), Value("/src/UITests.m"), Value(uint64_t(11))}));
  d.Dispatch(Call("_XCT_testCaseDidFinishForTestClass:method:withStatus:duration:",
                  {Py{"suite"}, Value("testTwo"), Value("failure"), Value(0.5)}));
  // The end of the last case must not end the run; Done is looked at again after the suite and the
  // plan have finished.
  EXPECT_FALSE(listener->Done().Fired());
  d.Dispatch(Call("_XCT_testSuite:didFinishAt:runCount:withFailures:unexpected:testDuration:totalDuration:",
                  {Py{"suite"}, Py{"date"}, Py{"count"}, Value(uint64_t(1)), Value(uint64_t(0)), Value(1.75), Value(2.0)}));
  d.Dispatch(Call("_XCT_didFinishExecutingTestPlan"));

  EXPECT_TRUE(listener->Done().Fired());
  EXPECT_FALSE(listener->Err()) << listener->Err()->Message();
  auto suites = listener->TestSuites();
  ASSERT_EQ(suites.size(), 1u);
  EXPECT_EQ(suites[0].Name, "UITests");
  // Durations arrive as seconds in floating point: 1.75 becomes 1750 ms and 2.0 becomes 2 s.
  EXPECT_EQ(suites[0].TestDuration, 1750ms);
  EXPECT_EQ(suites[0].TotalDuration, 2s);
  const auto& cases = suites[0].TestCases;
  ASSERT_EQ(cases.size(), 3u);
  EXPECT_EQ(cases[0].MethodName, "testTwo");
  EXPECT_EQ(cases[0].Status, "passed");
  // The file of an issue is the stored URL text.
  EXPECT_EQ(cases[0].Err, (TestError{"issue two", "file:///src/UITests.m", 7}));
  EXPECT_EQ(cases[0].Duration, 1250ms);
  ASSERT_EQ(cases[0].Attachments.size(), 2u);
  EXPECT_EQ(cases[0].Attachments[0].Name, "shot");
  EXPECT_EQ(cases[0].Attachments[0].Activity, "Screenshot");
  EXPECT_EQ(cases[0].Attachments[0].Timestamp, 12.5);
  // Reading the file back through the recorded path shows that the attachment was written to disk,
  // not just listed.
  std::ifstream shot(cases[0].Attachments[0].Path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(shot)), {}), "PNGDATA");
  EXPECT_EQ(cases[1].MethodName, "testThree");
  EXPECT_EQ(cases[1].Status, "stalled");
  EXPECT_EQ(cases[1].Err, (TestError{"Test case stalled", "/src/Three.m", 9}));
  ASSERT_EQ(cases[1].Attachments.size(), 2u);
  EXPECT_EQ(cases[1].Attachments[1].Name, "log");
  EXPECT_EQ(cases[1].Attachments[1].UniformTypeIdentifier, "public.plain-text");
  // Both cases received the same activity archive, so their attachments share names. The paths
  // must still differ, or the second file would overwrite the first.
  EXPECT_NE(cases[1].Attachments[1].Path, cases[0].Attachments[1].Path);
  // The second start of testTwo is the case that failed and then finished.
  EXPECT_EQ(cases[2].MethodName, "testTwo");
  EXPECT_EQ(cases[2].Status, "failure");
  EXPECT_EQ(cases[2].Err, (TestError{"again", "/src/UITests.m", 11}));
}

TEST_F(Dispatch, SuitesByIdentifierSkipAllTests) {
  // The level is lowered to debug only while dispatching. It is put back before the first ASSERT,
  // because a failed ASSERT leaves the test at once and would skip the reset.
  ql::log::SetLevel(ql::log::Level::kDebug);
  ql::log::Capture cap(ql::log::Sink::kStderr);
  const std::string finish =
      "_XCT_testSuiteWithIdentifier:didFinishAt:runCount:skipCount:failureCount:expectedFailureCount:"
      "uncaughtExceptionCount:testDuration:totalDuration:";
  // Nine arguments in the order of the nine selector parts: here the failure count is 1, the test
  // duration is 3.0 and the total duration is the Python-made "seconds".
  auto finishArgs = [&](const char* id) {
    return std::vector<Arg>{Py{id}, Py{"date"}, Py{"count"}, Value(uint64_t(0)), Value(uint64_t(1)),
                            Value(uint64_t(0)), Value(uint64_t(0)), Value(3.0), Py{"seconds"}};
  };
  // This start must create no suite. The result therefore holds one suite instead of two, and the
  // matching finish at the end finds nothing to close and logs that.
  d.Dispatch(Call("_XCT_testSuiteWithIdentifier:didStartAt:", {Py{"id_all"}, Py{"date"}}));
  d.Dispatch(Call("_XCT_testSuiteWithIdentifier:didStartAt:", {Py{"id_class"}, Py{"date"}}));
  d.Dispatch(Call("_XCT_testCaseDidStartWithIdentifier:testCaseRunConfiguration:", {Py{"id_case"}, Py{"caps"}}));
  d.Dispatch(Call(finish, finishArgs("id_class")));
  d.Dispatch(Call(finish, finishArgs("id_all")));
  ql::log::SetLevel(ql::log::Level::kInfo);
  auto suites = listener->TestSuites();
  ASSERT_EQ(suites.size(), 1u);
  EXPECT_EQ(suites[0].Name, "UITests");
  EXPECT_EQ(suites[0].TestDuration, 3s);
  EXPECT_EQ(suites[0].TotalDuration, 1250ms);
  EXPECT_EQ(suites[0].TestCases.size(), 1u);
  const auto writes = cap.Writes();
  EXPECT_TRUE(std::any_of(writes.begin(), writes.end(), [](const std::string& w) {
    return w.find("Received testSuiteFinished for All tests without initialization") != w.npos;
  }));
}

// The fixture passes log first and debug second, yet the text of _XCT_logMessage: is expected in
// debug and that of _XCT_logDebugMessage: in log.
TEST_F(Dispatch, LogRowsGoToTheirWritersCrossed) {
  d.Dispatch(Call("_XCT_logMessage:", {Py{"text"}}));
  d.Dispatch(Call("_XCT_logDebugMessage:", {Value("to the log\n")}));
  Message unreadable = Call("_XCT_logMessage:", {Py{"text"}});
  unreadable.Auxiliary.values[0] = Value(Bytes{1, 2, 3});  // bytes that are no archive: dropped
  d.Dispatch(unreadable);
  EXPECT_EQ(debug->Text(), "some text");
  EXPECT_EQ(log->Text(), "to the log\n");
  EXPECT_FALSE(listener->Err());
  d.Dispatch(Call("_XCT_logMessage:", {Py{"noroot"}}));  // an archive without a root is a failure
  ASSERT_TRUE(listener->Err());
  EXPECT_TRUE(listener->Err()->Message().starts_with("Dispatch: ")) << listener->Err()->Message();
}

TEST_F(Dispatch, FaultsOfOneMessage) {
  struct Case {
    std::string name;
    Message msg;
    std::string errPrefix;  // empty: the listener keeps no error
  };
  Message notBytes = Call("_XCT_testCaseDidStartForTestClass:method:", {Value("A"), Value("b")});
  notBytes.Auxiliary.values[0] = Value(uint64_t(7));  // a plain number, not an archive
  // The selector is the one that ends a run, so the check that Done has not fired shows that a
  // payload of two values is not acted on.
  Message twoValues = Call("_XCT_didFinishExecutingTestPlan");
  twoValues.Payload.push_back(Value("extra"));
  Message numberSelector = Call("x");
  numberSelector.Payload = {Value(uint64_t(5))};
  // The "count" row gives three arguments to a selector with four parts, and "wrong kind" puts
  // text where the duration belongs. Rows with an empty prefix are messages that must be ignored
  // without an error.
  Case cases[] = {
      {"count", Call("_XCT_testCaseDidFinishForTestClass:method:withStatus:duration:", {Py{"suite"}, Py{"text"}, Py{"status"}}),
       "assertArgumentsLengthEqual: Unexpected number of DTX message arguments\n"},
      {"wrong kind", Call("_XCT_testCaseWithIdentifier:didFinishWithStatus:duration:", {Py{"id_case"}, Py{"status"}, Py{"text"}}),
       "Dispatch: "},
      {"no method component", Call("_XCT_testCaseDidStartWithIdentifier:", {Py{"id_class"}}), "Dispatch: "},
      {"selector not text", numberSelector, "Dispatch: "},
      {"not an archive", notBytes, ""},
      {"two payload values", twoValues, ""},
      {"unknown selector", Call("_XCT_somethingNew:", {Py{"text"}}), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left behind; otherwise an old error would satisfy or spoil the
    // checks of this row.
    listener->reset();
    d.Dispatch(c.msg);
    if (c.errPrefix.empty()) {
      EXPECT_FALSE(listener->Err()) << listener->Err()->Message();
    } else {
      ASSERT_TRUE(listener->Err());
      EXPECT_TRUE(listener->Err()->Message().starts_with(c.errPrefix)) << listener->Err()->Message();
      EXPECT_GT(listener->Err()->Message().size(), c.errPrefix.size());  // the stack follows
    }
    EXPECT_FALSE(listener->Done().Fired());
  }
}

TEST_F(Dispatch, LongSelectorIsCutInItsLogLines) {
  const std::string selector = "_XCT_" + std::string(8 << 20, 's');
  // The visible part is 512 characters, 5 for "_XCT_" and 507 for the s run. The size in brackets
  // is that of the whole selector: 8388608 + 5 = 8388613 bytes.
  const std::string cut = "_XCT_" + std::string(507, 's') + "...(" + std::to_string(selector.size()) + " bytes)";
  ql::log::SetLevel(ql::log::Level::kDebug);
  ql::log::Capture cap(ql::log::Sink::kStderr);
  d.Dispatch(Call(selector));
  ql::log::SetLevel(ql::log::Level::kInfo);
  const auto writes = cap.Writes();
  size_t shown = 0;
  for (const auto& w : writes) {
    // The failure text is limited to 200 characters so that an uncut line of 8 MB does not flood
    // the test output.
    EXPECT_LT(w.size(), 4096u) << w.substr(0, 200);
    if (w.find(cut) != w.npos) ++shown;
  }
  EXPECT_EQ(shown, 2u) << "the \"Method: \" line and the unknown selector's \"sel\" field";
}

TEST_F(Dispatch, FailureEventsEndTheRunWithTheDeviceError) {
  for (const char* sel : {"_XCT_didFailToBootstrapWithError:", "_XCT_initializationForUITestingDidFailWithError:"}) {
    SCOPED_TRACE(sel);
    // Without the reset the second selector would pass on the fired signal and the error left by
    // the first.
    listener->reset();
    d.Dispatch(Call(sel, {Py{"error"}}));
    EXPECT_TRUE(listener->Done().Fired());
    ASSERT_TRUE(listener->Err());
    EXPECT_EQ(listener->Err()->Message(), "The runner could not start (Error code: 4, Domain: XCTestErrorDomain)");
  }
}

// Nobody takes from the queue between the two calls, and both run on the test's own thread, so a
// put that waited for room would hang here. The first message is the one kept, and the second may
// even lack its arguments.
TEST_F(Dispatch, BundleReadyIsKeptOnceAndNeverBlocks) {
  d.Dispatch(Call("_XCT_testBundleReadyWithProtocolVersion:minimumVersion:", {Py{"count"}, Py{"count"}}, 3));
  d.Dispatch(Call("_XCT_testBundleReadyWithProtocolVersion:minimumVersion:", {}, 4));
  auto kept = bundleReady->TryTake();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Identifier, 3);
  EXPECT_FALSE(bundleReady->TryTake());
  EXPECT_FALSE(listener->Err());
}

// ---- with a DTX connection: what goes back to the device ----

struct Wire {
  // Read fills these by position, so their order must match its initialiser list.
  uint32_t identifier, conversation, channel, expects, type, auxLength, total;
  Bytes payload;
};

class DispatchOnConnection : public Dispatch {
 protected:
  void SetUp() override {
    Dispatch::SetUp();
    // Port 0 lets the system choose a free port, which Address then reports to the dialling side.
    auto server = ql::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(server) << server.error().Message();
    auto dialed = ql::net::Dial("tcp", (*server)->Address());
    ASSERT_TRUE(dialed) << dialed.error().Message();
    // The system completes a TCP connect from the listen backlog, so dialling before accepting
    // works on one thread.
    auto accepted = (*server)->Accept();
    ASSERT_TRUE(accepted) << accepted.error().Message();
    device = std::move(*accepted);
    conn = dtx::newDtxConnection(NewDeviceConnectionWithRWC(std::shared_ptr<ql::net::Stream>(std::move(*dialed))));
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, hence the null checks.
    if (conn) (void)conn->Close();
    if (device) (void)device->Close();
  }

  // One message as the device reads it.
  Wire Read() {
    uint8_t h[48];
    EXPECT_TRUE(ql::io::ReadFull(*device, h));
    // Little-endian: the bytes 01 02 00 00 give 0x0201, which is 513. The casts come before the
    // shifts so that a high top byte is not shifted into the sign bit of an int.
    auto u32 = [&](const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; };
    Wire w{u32(h + 16), u32(h + 20), u32(h + 24), u32(h + 28), u32(h + 32), u32(h + 36), u32(h + 40), {}};
    w.payload.resize(w.total);
    EXPECT_TRUE(ql::io::ReadFull(*device, w.payload));
    return w;
  }

  std::unique_ptr<ql::net::Socket> device;
  std::unique_ptr<dtx::Connection> conn;
};

// The stream keeps its order, so an answer to message 12, 13 or 14 would be read before the one to
// 15. Reading 11 and then 15 proves that nothing was sent in between, without waiting for a
// timeout.
TEST_F(DispatchOnConnection, AcksFollowHandledAndFaultyMessagesButNotGuardedOnes) {
  proxyDispatcher on(bundleReady, nullptr, conn.get(), "", listener);
  Message count = Call("_XCT_testCaseDidFinishForTestClass:method:withStatus:duration:", {Py{"suite"}}, 11);
  count.ChannelCode = 1;
  on.Dispatch(count);
  // Text in place of the duration, as in the "wrong kind" row above. Unlike the wrong argument
  // count of message 11, this fault gets no answer.
  Message guarded = Call("_XCT_testCaseWithIdentifier:didFinishWithStatus:duration:",
                         {Py{"id_case"}, Py{"status"}, Py{"text"}}, 12);
  on.Dispatch(guarded);  // no acknowledgement
  Message bundle = Call("_XCT_testBundleReadyWithProtocolVersion:minimumVersion:", {}, 13);
  on.Dispatch(bundle);  // no acknowledgement
  Message quiet = Call("_XCT_didBeginExecutingTestPlan", {}, 14);
  quiet.ExpectsReply = false;
  on.Dispatch(quiet);  // asks for none
  Message last = Call("_XCT_somethingNew:", {}, 15);
  last.ConversationIndex = 0;
  on.Dispatch(last);
  // This dispatcher is given neither connection nor listener, so its finish message must leave the
  // shared listener's Done unfired.
  proxyDispatcher bare("emty");
  bare.Dispatch(Call("_XCT_didFinishExecutingTestPlan", {}, 16));  // touches nothing

  Wire first = Read();
  EXPECT_EQ(first.identifier, 11u);
  EXPECT_EQ(first.conversation, 1u);
  EXPECT_EQ(first.channel, 1u);
  EXPECT_EQ(first.type, 0u);
  Wire second = Read();
  EXPECT_EQ(second.identifier, 15u);
  EXPECT_FALSE(listener->Done().Fired());
}

TEST_F(DispatchOnConnection, RunnerReadyIsAnsweredWithTheConfiguration) {
  const Value config = nska::XCTestConfiguration{nska::Dict{{"reportActivities", Value(true)}}};
  int asked = 0;
  proxyDispatcher on(bundleReady, [&](const Message&) -> ql::Result<Value> { ++asked; return config; }, conn.get(), "",
                     listener);
  Message ready = Call("_XCT_testRunnerReadyWithCapabilities:", {Py{"caps"}}, 7);
  ready.ChannelCode = 1;
  on.Dispatch(ready);
  // Read blocks until the reply has arrived, so the callback has already run when its counter is
  // checked.
  Wire reply = Read();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(reply.identifier, 7u);
  EXPECT_EQ(reply.conversation, 1u);
  EXPECT_EQ(reply.channel, 1u);
  EXPECT_EQ(reply.expects, 0u);
  EXPECT_EQ(reply.type, 3u);
  EXPECT_EQ(reply.auxLength, 0u);
  auto roots = nska::Unarchive(reply.payload);
  ASSERT_TRUE(roots) << roots.error().Message();
  ASSERT_EQ(roots->size(), 1u);
  // The configuration comes back as a different type from the one archived. As gives null for any
  // other type, so the pointer is checked before use.
  const auto* got = (*roots)[0].As<nska::PartiallyExtractedXcTestConfig>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got->values.Find("reportActivities"), Value(true));

  // A configuration that cannot be archived still gets its (empty) reply, and an error line.
  ql::log::Capture cap(ql::log::Sink::kStderr);
  // The callback succeeds but returns an empty Value, so the failure arises while archiving, not
  // while asking for the configuration.
  proxyDispatcher broken(bundleReady, [](const Message&) -> ql::Result<Value> { return Value(); }, conn.get(), "",
                         listener);
  Message again = Call("_XCT_testRunnerReadyWithCapabilities:", {}, 8);
  broken.Dispatch(again);
  Wire empty = Read();
  EXPECT_EQ(empty.identifier, 8u);
  EXPECT_EQ(empty.type, 3u);
  EXPECT_TRUE(empty.payload.empty());
  const auto writes = cap.Writes();
  EXPECT_TRUE(std::any_of(writes.begin(), writes.end(), [](const std::string& w) {
    return w.find("level=error") != w.npos && w.find("runner-ready") != w.npos;
  })) << (writes.empty() ? "" : writes.back());
}

}  // namespace
}  // namespace ios::testmanagerd
