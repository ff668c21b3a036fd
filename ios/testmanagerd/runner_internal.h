// What the flows share inside the runner.
#pragma once

#include <initializer_list>
#include <string_view>

#include "ios/testmanagerd/runner.h"

namespace ios::testmanagerd {

// The XCTestConfiguration's product module: the bundle's file name without ".xctest".
std::string productModuleName(std::string_view xctestConfigName);
xpc::Value toXpc(const ka::Value& v);

namespace detail {

// Each named capability with the unsigned value 1.
ka::XCTCapabilities Capabilities(std::initializer_list<std::string_view> names);

// Kills the runner with a deadline of its own and logs the outcome.
void EndRunner(processKiller& killer, uint64_t pid);

enum class WaitOutcome { kEnded, kConn2Closed, kConn1Closed };
// The first of: ctx done or the listener finished (kEnded), conn2 closed, conn1 closed.
WaitOutcome WaitForRun(const ql::Context& ctx, TestListener& listener, dtx::Connection& conn1,
                       dtx::Connection& conn2);
// Logs the lost connection and records the lost-connection error in the listener.
void ConnectionLost(TestListener& listener, dtx::Connection& conn, std::string_view name,
                    std::string_view unexpectedText);

TestRun Failed(ql::Error err);
// The listener's suites and error, after "Done running test".
TestRun Results(TestListener& listener);

}  // namespace detail
}  // namespace ios::testmanagerd
