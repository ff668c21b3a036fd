// The lockdown TUN route through the simulated device (usbmux, lockdown, the service start of
// "com.apple.internal.devicecompute.CoreDeviceProxy") and through the tunnel manager, with our
// adapter in the test's own network namespace and the device's packets answered by the kernel
// in another.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ios/tunnel/lockdown_tun.h"
#include "ios/tunnel/userspace_tunnel.h"
#include "ios/tunnel/manager.h"
#include "platform/base/log.h"
#include "tests/ios/tunnel/kernel_device.h"
#include "tests/support/netns.h"
#include "tests/support/sim/sim.h"

namespace ios::tunnel {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ql::testsim::ScopedEnv;
using ql::testsim::Simulator;

// The manager in the mode without the user-space stack: the first pass makes a lockdown TUN
// tunnel for each 17.4 device; the one whose device cuts the stream after the exchange ends on
// its own and the next pass replaces it, while the working one stays and carries HTTP.
TEST(LockdownTunRoute, ThroughTheManagerWithARestartAfterACut) {
  if (std::string why = ql_tunnel_test::CannotMakeTun(); !why.empty()) GTEST_SKIP() << why;
  ql_tunnel_test::DeviceNamespace ns("m");
  ASSERT_EQ(ns.Create(std::vector<uint8_t>(70000, 'q')), "");
  ql_test::ScopedNetNamespace host;
  if (std::string why = host.Enter(); !why.empty()) GTEST_SKIP() << why;
  const std::string tun = fmt::format("qlm{}", ::getpid() % 1000000);
  const json working = {{std::string(kCoreDeviceProxyService),
                         {{"tun", tun}, {"netns", ns.Name()}, {"server_address", "fd00:78::1"},
                          {"client_address", "fd00:78::2"}, {"mtu", 1350}, {"rsd_port", 50123}}}};
  const json cut = {{std::string(kCoreDeviceProxyService),
                     {{"end_after_reply", true}, {"server_address", "fd00:79::1"}, {"client_address", "fd00:79::2"}}}};
  auto sim = Simulator::Start({{"devices",
                                {{{"udid", "dev-work"}, {"product_version", "17.4"}, {"services", working}},
                                 {{"udid", "dev-cut"}, {"product_version", "18.1"}, {"services", cut}}}}});
  ASSERT_TRUE(sim) << sim.error().Message();
  ScopedEnv mux("USBMUXD_SOCKET_ADDRESS", sim->UsbmuxAddress());
  TunnelManager manager(PairRecordManager{}, false);

  ASSERT_TRUE(manager.UpdateTunnels(ql::Background()));
  auto w = manager.FindTunnel("dev-work");
  ASSERT_TRUE(w);
  ASSERT_EQ(w->Udid, "dev-work") << "no tunnel started" << sim->Stderr();
  EXPECT_EQ(w->Address, "fd00:78::1");
  EXPECT_EQ(w->RsdPort, 50123);
  EXPECT_FALSE(w->UserspaceTUN);
  EXPECT_EQ(w->UserspaceTUNPort, 0);
  auto c = manager.FindTunnel("dev-cut");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Udid, "dev-cut");

  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!c->Ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(c->Ended());
  EXPECT_FALSE(w->Ended());

  ql::log::Capture cap(ql::log::Sink::kStderr);
  ASSERT_TRUE(manager.UpdateTunnels(ql::Background()));
  std::string stopped;
  for (const auto& line : cap.Writes())
    if (line.find("msg=\"stopping tunnel\"") != std::string::npos) stopped += line;
  EXPECT_NE(stopped.find("udid=dev-cut"), std::string::npos) << stopped;
  EXPECT_EQ(stopped.find("udid=dev-work"), std::string::npos) << stopped;
  auto again = manager.FindTunnel("dev-cut");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Udid, "dev-cut");

  auto conn = ql::net::Dial("tcp", "[fd00:78::1]:8080");
  ASSERT_TRUE(conn) << conn.error().Message();
  std::vector<uint8_t> body;
  ASSERT_EQ(ql_tunnel_test::HttpGet(**conn, "/file", body), "");
  EXPECT_EQ(body.size(), 70000u);
  EXPECT_TRUE(manager.Close());
}

// A device that takes the request and never answers holds the start only as long as its context.
TEST(LockdownTunRoute, SilentDeviceEndsWithTheStartsContext) {
  auto sim = Simulator::Start({{"devices", json::array({{{"services", {{std::string(kCoreDeviceProxyService),
                                                                      {{"hang_after_request", true}}}}}}})}});
  ASSERT_TRUE(sim) << sim.error().Message();
  ScopedEnv mux("USBMUXD_SOCKET_ADDRESS", sim->UsbmuxAddress());
  DeviceEntry e;
  e.DeviceID = sim->DeviceId();
  e.Properties.DeviceID = sim->DeviceId();
  e.Properties.SerialNumber = sim->Udid();
  auto [ctx, cancel] = ql::WithTimeout(ql::Background(), 3s);
  const auto start = std::chrono::steady_clock::now();
  auto t = ConnectTunnelLockdown(ctx, e);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(),
            "could not exchange tunnel parameters. could not header read from stream. context deadline exceeded");
}

}  // namespace
}  // namespace ios::tunnel
