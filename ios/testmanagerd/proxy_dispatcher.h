// The test-event dispatcher: turns the test daemon's _XCT_* calls on a testmanagerd channel into
// calls on the run's listener, answers the runner-ready call with the run's configuration and
// acknowledges the rest.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ios/dtx_codec/connection.h"
#include "ios/dtx_codec/dtx.h"
#include "ios/nskeyedarchiver/classes.h"
#include "ios/testmanagerd/test_listener.h"
#include "platform/base/error.h"

namespace ios::testmanagerd {

// A queue of one message that is never waited on: a put into a full queue drops the message.
class MessageQueue {
 public:
  // False when the slot was taken (the message is dropped).
  bool TryPut(const dtx::Message& msg);
  std::optional<dtx::Message> TryTake();

 private:
  std::mutex mu_;
  std::optional<dtx::Message> slot_;
};

class proxyDispatcher final : public dtx::Dispatcher {
 public:
  // A bare dispatcher (only `id`) acknowledges what it is handed and records nothing.
  explicit proxyDispatcher(std::string id) : id(std::move(id)) {}
  proxyDispatcher(std::shared_ptr<MessageQueue> testBundleReadyChannel, dtx::MethodWithResponse testRunnerReadyWithCapabilities,
                  dtx::Connection* dtxConnection, std::string id, std::shared_ptr<TestListener> testListener)
      : testBundleReadyChannel(std::move(testBundleReadyChannel)),
        testRunnerReadyWithCapabilities(std::move(testRunnerReadyWithCapabilities)),
        dtxConnection(dtxConnection),
        id(std::move(id)),
        testListener(std::move(testListener)) {}

  // On the connection's reader task; never blocks on the listener's callers.
  void Dispatch(const dtx::Message& msg) override;

  const std::shared_ptr<MessageQueue> testBundleReadyChannel;
  const dtx::MethodWithResponse testRunnerReadyWithCapabilities;
  dtx::Connection* const dtxConnection = nullptr;  // outlives the channels that hold this dispatcher
  const std::string id;
  const std::shared_ptr<TestListener> testListener;

 private:
  void runnerReady(const dtx::Message& msg);
};

// The argument helpers: the argument at `index` as an archived value of one kind.
ql::Result<std::string> extractStringArg(size_t index, const dtx::Message& msg);
ql::Result<double> extractFloat64Arg(size_t index, const dtx::Message& msg);
ql::Result<uint64_t> extractUint64Arg(size_t index, const dtx::Message& msg);
ql::Result<nskeyedarchiver::NSError> extractNSErrorArg(size_t index, const dtx::Message& msg);
ql::Result<nskeyedarchiver::XCTTestIdentifier> extractTestIdentifierArg(size_t index, const dtx::Message& msg);
ql::Result<nskeyedarchiver::XCTIssue> extractIssueArg(size_t index, const dtx::Message& msg);
ql::Result<nskeyedarchiver::XCActivityRecord> extractActivityRecordArg(size_t index, const dtx::Message& msg);
// No error when the message carries exactly that many arguments.
ql::Status assertArgumentsLengthEqual(size_t expectedLength, const dtx::Message& msg);

}  // namespace ios::testmanagerd
