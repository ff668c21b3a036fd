// Instruments process control against the simulator's instruments service (its DTX side is the
// simulator's own Python code).
#include "ios/instruments/instruments.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/sim/service_fixture.h"

namespace ios::instruments {
namespace {

using json = nlohmann::json;
namespace ka = ios::nskeyedarchiver;

// Adds a view of the simulator's DTX log to the service fixture, so that tests can compare what
// the device received with what the client was asked to send.
class ProcessControlTest : public ql::testsim::ServiceTest {
 protected:
  // Entries without an "event", or with one that is not text, are passed over, since the log is
  // not assumed to hold one shape of record.
  std::vector<json> Events(const std::string& event) {
    return Where(sim().RequestLog("dtx"), [&](const json& e) {
      auto it = e.find("event");
      return it != e.end() && it->is_string() && *it == event;
    });
  }
};

// Follows one process from launch to a second kill. The launch arguments are read back from the
// device's log, and the pid from the reply is what the kill must carry.
TEST_F(ProcessControlTest, LaunchAndKillCarryTheirArgumentsAndPid) {
  Start({{"devices", json::array({{{"product_version", "16.7"}}})}});
  auto pc = NewProcessControl(ql::Background(), Entry());
  ASSERT_TRUE(pc) << pc.error().Message();
  ka::Dict env{{"A", ka::Value("1")}};
  // Passed as an unsigned 64-bit value; the log shows it as the JSON number 0, which compares
  // equal whatever its signedness.
  ka::Dict options{{"StartSuspendedKey", ka::Value(uint64_t(0))}};
  auto pid = pc->StartProcess(ql::Background(), "com.quay.sample", env, {"-x", "y"}, options);
  ASSERT_TRUE(pid) << pid.error().Message();
  EXPECT_EQ(*pid, 4242u);
  auto launches = Events("launch");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0]["service"], "com.apple.instruments.remoteserver");
  EXPECT_EQ(launches[0]["bundle_id"], "com.quay.sample");
  EXPECT_EQ(launches[0]["env"], json({{"A", "1"}}));
  EXPECT_EQ(launches[0]["args"], json::array({"-x", "y"}));
  EXPECT_EQ(launches[0]["options"], json({{"StartSuspendedKey", 0}}));

  EXPECT_TRUE(pc->KillProcess(ql::Background(), *pid));
  auto kills = Events("kill");
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0]["pid"], 4242);
  // The simulator notes whether the pid was running when the kill came, which separates this kill
  // from the repeated one below.
  EXPECT_EQ(kills[0]["was_running"], true);
  // A second kill finds no such process: the device's error reply is the call's error.
  auto again = pc->KillProcess(ql::Background(), *pid);
  ASSERT_FALSE(again);
  // Checks the prefix alone, because the rest is the device's own error text.
  EXPECT_EQ(again.error().Message().rfind("failed invoking method 'killPid:' with error: ", 0), 0u)
      << again.error().Message();
  // An error reply to one call leaves the connection usable, so closing still succeeds.
  EXPECT_TRUE(pc->Close());
}

// The first service name is refused, and NewProcessControl still succeeds by trying the other
// name. The service recorded with the launch proves which one carried it.
TEST_F(ProcessControlTest, FallsBackToTheSecureProxy) {
  Start({{"devices", json::array({{{"services", {{"com.apple.instruments.remoteserver", false}}}}})}});
  auto pc = NewProcessControl(ql::Background(), Entry());
  ASSERT_TRUE(pc) << pc.error().Message();
  ASSERT_TRUE(pc->StartProcess(ql::Background(), "com.quay.sample", {}, {}, {}));
  auto launches = Events("launch");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0]["service"], "com.apple.instruments.remoteserver.DVTSecureSocketProxy");
}

// The launch itself gets a reply, but its payload is text. StartProcess must report that as an
// error that quotes the payload, not return a made-up pid.
TEST_F(ProcessControlTest, LaunchReplyThatIsNoPid) {
  Start({{"devices",
          json::array({{{"services", {{"com.apple.instruments.remoteserver", {{"launch_reply", "not a pid"}}}}}}})}});
  auto pc = NewProcessControl(ql::Background(), Entry());
  ASSERT_TRUE(pc) << pc.error().Message();
  auto pid = pc->StartProcess(ql::Background(), "com.quay.sample", {}, {}, {});
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().Message(),
            "pid returned in payload was not of type uint64 for processcontroll.startprocess, instead: [not a pid]");
}

// A device can reply with a payload of any size, and the error quotes it, so the quoted text has
// to be bounded.
TEST_F(ProcessControlTest, LongLaunchReplyIsCutInTheError) {
  constexpr size_t kBig = 256 << 10;  // far past the cut, small enough for the race detector's pace
  // The simulator expands "$repeat" into the long text itself, which keeps the configuration
  // small.
  Start({{"devices", json::array({{{"services",
                                    {{"com.apple.instruments.remoteserver",
                                      {{"launch_reply", {{"$repeat", json::array({"x", kBig})}}}}}}}}})}});
  auto pc = NewProcessControl(ql::Background(), Entry());
  ASSERT_TRUE(pc) << pc.error().Message();
  auto pid = pc->StartProcess(ql::Background(), "com.quay.sample", {}, {}, {});
  ASSERT_FALSE(pid);
  // The payload is rendered as a bracketed list and cut at 512 bytes: the opening bracket plus 511
  // letters. The size given is that of the uncut text, 262144 letters and two brackets, hence kBig
  // + 2.
  EXPECT_EQ(pid.error().Message(),
            "pid returned in payload was not of type uint64 for processcontroll.startprocess, instead: [" +
                std::string(511, 'x') + "...(" + std::to_string(kBig + 2) + " bytes)");
}

}  // namespace
}  // namespace ios::instruments
