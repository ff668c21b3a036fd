// The starter's version routing end to end: the simulator's daemon lists devices of iOS 16.7,
// 17.2, 17.4 and 17.5, lockdown tells each one's version, and the user-space route opens the
// device's packet service and starts the parameter exchange.
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ios/tunnel/manager.h"
#include "platform/base/log.h"
#include "platform/net/net.h"
#include "tests/support/sim/env.h"
#include "tests/support/sim/sim.h"

namespace ios::tunnel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ql::testsim::ScopedEnv;

// The real starter, recording the proxy port each start was given.
class RecordingStarter final : public tunnelStarter {
 public:
  ql::Result<Tunnel> StartTunnel(const ql::Context& ctx, const DeviceEntry& device, const PairRecordManager& pm,
                                 const ql::SemVer& version, bool userspaceTUN) override {
    ports.emplace_back(device.Properties.SerialNumber, device.UserspaceTUNPort);
    return real.StartTunnel(ctx, device, pm, version, userspaceTUN);
  }
  manualPairingTunnelStart real;
  std::vector<std::pair<std::string, int64_t>> ports;
};

std::string Field(const std::string& line, const std::string& key) {
  const std::string k = " " + key + "=";
  const size_t at = line.find(k);
  if (at == std::string::npos) return "";
  size_t i = at + k.size();
  if (line[i] != '"') return line.substr(i, line.find_first_of(" \n", i) - i);
  std::string out;
  for (++i; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\') ++i;
    out += line[i];
  }
  return out;
}

TEST(TunnelRouting, ByTheDevicesVersion) {
  const json proxyEcho = {{"com.apple.internal.devicecompute.CoreDeviceProxy",
                           {{"handler", "com.apple.test.plainecho"}, {"ssl", false}}}};
  const json proxySilent = {{"com.apple.internal.devicecompute.CoreDeviceProxy",
                             {{"handler", "com.apple.test.silent"}, {"ssl", false}}}};
  auto sim = ql::testsim::Simulator::Start(
      {{"devices",
        {{{"udid", "dev-16-7"}, {"product_version", "16.7"}},
         {{"udid", "dev-17-2"}, {"product_version", "17.2"}},
         {{"udid", "dev-17-4"}, {"product_version", "17.4"}, {"services", proxyEcho}},
         {{"udid", "dev-17-5"}, {"product_version", "17.5"}, {"services", proxySilent}}}}});
  ASSERT_TRUE(sim) << sim.error().Message();
  ScopedEnv mux("USBMUXD_SOCKET_ADDRESS", sim->UsbmuxAddress());
  ScopedEnv port("TETHERKIT_AGENT_PORT", std::nullopt);
  auto starter = std::make_shared<RecordingStarter>();
  TunnelManager manager(PairRecordManager{}, true, starter);
  manager.startTunnelTimeout = 800ms;

  auto cap = std::make_unique<ql::log::Capture>(ql::log::Sink::kStderr);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(manager.UpdateTunnels(ql::Background()));
  // The device that never answers the exchange costs one start's time-out, not the pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_TRUE(manager.FirstUpdateCompleted());
  EXPECT_TRUE(manager.ListTunnels()->empty());

  std::map<std::string, std::string> errors;
  const auto writes = cap->Writes();
  cap.reset();
  for (const auto& w : writes)
    if (w.find("level=warn msg=\"failed to start tunnel\" ") != std::string::npos) errors[Field(w, "udid")] = Field(w, "error");
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors["dev-16-7"], "manualPairingTunnelStart: unsupported iOS version 16.7.0");
  EXPECT_EQ(errors["dev-17-2"], "manualPairingTunnelStart: userspaceTUN not supported for iOS >=17 and < 17.4");
  // The echo sends our own request back: a reply without a usable MTU or address.
  EXPECT_EQ(errors["dev-17-4"].rfind("could not setup tunnel interface. ", 0), 0u) << errors["dev-17-4"];
  EXPECT_EQ(errors["dev-17-5"].rfind("could not exchange tunnel parameters. ", 0), 0u) << errors["dev-17-5"];

  // Each start took the next proxy port number, in list order.
  const std::vector<std::pair<std::string, int64_t>> want = {
      {"dev-16-7", 60106}, {"dev-17-2", 60107}, {"dev-17-4", 60108}, {"dev-17-5", 60109}};
  EXPECT_EQ(starter->ports, want);

  // Both newer devices were asked for their packet service and got the 54-byte request.
  const std::string request = ql::testsim::Base64(
      std::string("CDTunnel\0\x2C", 10) + R"({"mtu":1280,"type":"clientHandshakeRequest"})");
  auto log = sim->WaitForLog([&](const std::vector<json>& l) {
    int n = 0;
    for (const auto& e : l) n += e.value("data", "") == request;
    return n == 2;
  });
  std::set<std::string> asked;
  for (const auto& e : log)
    if (e.value("data", "") == request) asked.insert(e.value("udid", ""));
  EXPECT_EQ(asked, (std::set<std::string>{"dev-17-4", "dev-17-5"}));

  // The next pass tries again, each time with a new port, the devices whose start may still
  // succeed; the two whose version has no route in this mode wait until they are attached anew.
  ASSERT_TRUE(manager.UpdateTunnels(ql::Background()));
  ASSERT_EQ(starter->ports.size(), 6u);
  EXPECT_EQ(starter->ports[4], (std::pair<std::string, int64_t>{"dev-17-4", 60110}));
  EXPECT_EQ(starter->ports[5], (std::pair<std::string, int64_t>{"dev-17-5", 60111}));
}

}  // namespace
}  // namespace ios::tunnel

namespace ios::tunnel {
namespace {

// The user-space route to the end: a device of iOS 17.4 whose packet service answers the exchange
// and then ends (the device stream is cut). The first pass stores the record with the proxy port it
// assigned; the next pass sees the tunnel ended, stops it and starts a new one on the next port.
// The first base from `from` on whose next two ports nothing listens.
int FreeBase(int from) {
  for (int base = from; base < 32700; base += 3) {
    bool free = true;
    for (int p = base + 1; p <= base + 2 && free; ++p)
      free = ql::net::Listen("tcp", "127.0.0.1:" + std::to_string(p)).has_value();
    if (free) return base;
  }
  return from;
}

TEST(TunnelRouting, UserspaceRecordAndRestartAfterTheStreamIsCut) {
  auto sim = ql::testsim::Simulator::Start(
      {{"devices", {{{"udid", "dev-17-4"}, {"product_version", "17.4"},
                     {"services", {{"com.apple.internal.devicecompute.CoreDeviceProxy", {{"end_after_reply", true}}}}}}}}});
  ASSERT_TRUE(sim) << sim.error().Message();
  ScopedEnv mux("USBMUXD_SOCKET_ADDRESS", sim->UsbmuxAddress());
  // A base port whose next two numbers are free here (the default ones may be in use on this
  // machine), below the ephemeral range so no outgoing connection takes them meanwhile.
  const int base = FreeBase(20000 + int(::getpid() % 12000));
  ScopedEnv port("TETHERKIT_AGENT_PORT", std::to_string(base));
  TunnelManager manager(PairRecordManager{}, true);

  ASSERT_TRUE(manager.UpdateTunnels(ql::Background()));
  auto t = manager.FindTunnel("dev-17-4");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Udid, "dev-17-4") << "no tunnel started";
  EXPECT_EQ(t->Address, "fd00:77::1");
  EXPECT_EQ(t->RsdPort, 58783);
  EXPECT_TRUE(t->UserspaceTUN);
  EXPECT_EQ(t->UserspaceTUNPort, base + 1);

  // The device ended the stream after the exchange: the tunnel ends on its own.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!t->Ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(t->Ended());
  ql::log::Capture cap(ql::log::Sink::kStderr);
  ASSERT_TRUE(manager.UpdateTunnels(ql::Background()));
  bool stopped = false;
  for (const auto& w : cap.Writes()) stopped |= w.find("msg=\"stopping tunnel\" udid=dev-17-4\n") != std::string::npos;
  EXPECT_TRUE(stopped);
  auto again = manager.FindTunnel("dev-17-4");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->Udid, "dev-17-4");
  EXPECT_EQ(again->UserspaceTUNPort, base + 2);
  EXPECT_TRUE(manager.Close());
}

}  // namespace
}  // namespace ios::tunnel
