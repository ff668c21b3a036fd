// The whole user-space route against the simulated device: usbmux, lockdown and the service
// start of "com.apple.internal.devicecompute.CoreDeviceProxy", whose device side relays the
// tunnel's packets into a TUN device in a network namespace (the kernel plays the device).
#include <gtest/gtest.h>

#include <chrono>

#include "ios/tunnel/userspace_tunnel.h"
#include "ios/tunnel_connect.h"
#include "ios/usbmux.h"
#include "tests/ios/tunnel/kernel_device.h"
#include "tests/support/sim/sim.h"

namespace ios::tunnel {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ql::testsim::ScopedEnv;
using ql::testsim::Simulator;

ios::DeviceEntry entryOf(const Simulator& sim) {
  ios::DeviceEntry e;
  e.DeviceID = sim.DeviceId();
  e.Properties.DeviceID = sim.DeviceId();
  e.Properties.SerialNumber = sim.Udid();
  return e;
}

json scenarioWith(const json& options) {
  return {{"devices", json::array({{{"services", {{std::string(kCoreDeviceProxyService), options}}}}})}};
}

TEST(UserSpaceRoute, ThroughTheSimulatedDeviceIntoTheKernel) {
  std::string why = ql_tunnel_test::CannotMakeTun();
  if (!why.empty()) GTEST_SKIP() << why;
  std::vector<uint8_t> file(200000);
  for (size_t i = 0; i < file.size(); ++i) file[i] = uint8_t(i * 13);
  ql_tunnel_test::DeviceNamespace ns("s");
  why = ns.Create(file);
  ASSERT_EQ(why, "");
  const std::string tun = fmt::format("qls{}", ::getpid() % 1000000);
  auto sim = Simulator::Start(scenarioWith({{"tun", tun}, {"netns", ns.Name()}, {"server_address", "fd00:77::1"},
                                            {"client_address", "fd00:77::2"}, {"mtu", 1400}, {"reply_pieces", 3}}));
  ASSERT_TRUE(sim.has_value()) << sim.error().Message();
  ScopedEnv mux("USBMUXD_SOCKET_ADDRESS", sim->UsbmuxAddress());

  auto [ctx, cancel] = ql::WithTimeout(ql::Background(), 10s);
  auto t = ConnectUserSpaceTunnelLockdown(ctx, entryOf(*sim), 0);
  ASSERT_TRUE(t.has_value()) << t.error().Message() << sim->Stderr();
  cancel();  // the running tunnel does not depend on the start's context
  EXPECT_EQ(t->Address, "fd00:77::1");
  EXPECT_EQ(t->RsdPort, 58783);
  EXPECT_EQ(t->Udid, sim->Udid());

  // The way the rest of the program reaches a device port through the tunnel.
  ios::DeviceEntry dev = entryOf(*sim);
  dev.UserspaceTUN = true;
  dev.UserspaceTUNHost = "127.0.0.1";
  dev.UserspaceTUNPort = t->UserspaceTUNPort;
  auto c = ios::ConnectTUNDevice(ql::Background(), t->Address, 8080, dev);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  std::vector<uint8_t> body;
  ASSERT_EQ(ql_tunnel_test::HttpGet(**c, "/file", body), "");
  EXPECT_EQ(body, file);
  EXPECT_TRUE(t->Close().has_value());

  auto log = sim->WaitForLog([](const std::vector<json>& l) {
    for (const auto& e : l)
      if (e.value("event", "") == "packet_from_host") return true;
    return false;
  });
  bool sawRequest = false;
  size_t packets = 0;
  for (const auto& e : log) {
    std::string event = e.value("event", "");
    if (event == "tunnel_request") {
      sawRequest = true;
      EXPECT_EQ(e["data"], "Q0RUdW5uZWwALHsibXR1IjoxMjgwLCJ0eXBlIjoiY2xpZW50SGFuZHNoYWtlUmVxdWVzdCJ9");
    } else if (event == "packet_from_host") {
      ++packets;
      EXPECT_EQ(e["src"], "fd00:77::2");
      EXPECT_EQ(e["dst"], "fd00:77::1");
      EXPECT_EQ(e["next_header"], 6);
      EXPECT_LE(e["length"].get<int>(), 1400);
    }
  }
  EXPECT_TRUE(sawRequest);
  EXPECT_GT(packets, 0u);
}

// A device that takes the request and never answers holds the start only as long as its context.
TEST(UserSpaceRoute, SilentDeviceEndsWithTheStartsContext) {
  auto sim = Simulator::Start(scenarioWith({{"hang_after_request", true}}));
  ASSERT_TRUE(sim.has_value()) << sim.error().Message();
  ScopedEnv mux("USBMUXD_SOCKET_ADDRESS", sim->UsbmuxAddress());
  auto [ctx, cancel] = ql::WithTimeout(ql::Background(), 4s);  // room for the lockdown session under the race detector
  auto start = std::chrono::steady_clock::now();
  auto t = ConnectUserSpaceTunnelLockdown(ctx, entryOf(*sim), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(),
            "could not exchange tunnel parameters. could not header read from stream. context deadline exceeded");
}

// The reply's own values reach the record, whatever case its keys are in.
TEST(UserSpaceRoute, ReplyKeysInAnyCase) {
  auto sim = Simulator::Start(scenarioWith(
      {{"reply", R"({"SERVERADDRESS":"fd00:5::1","serverrsdport":51000,"ClientParameters":{"ADDRESS":"fd00:5::2","mtu":1280}})"},
       {"reply_pieces", 7}}));
  ASSERT_TRUE(sim.has_value()) << sim.error().Message();
  ScopedEnv mux("USBMUXD_SOCKET_ADDRESS", sim->UsbmuxAddress());
  auto t = ConnectUserSpaceTunnelLockdown(ql::Background(), entryOf(*sim), 0);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(t->Address, "fd00:5::1");
  EXPECT_EQ(t->RsdPort, 51000);
  EXPECT_TRUE(t->Close().has_value());
}

}  // namespace
}  // namespace ios::tunnel
