// Remote service discovery and the tunnel connects against the simulator's tunnel side (RemoteXPC
// over python3-h2, XPC from the simulator's own codec), and the user-space preamble read by a
// proxy written from its format.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "ios/plist_codec.h"
#include "ios/rsd.h"
#include "ios/tunnel_connect.h"
#include "platform/plist/value.h"
#include "tests/support/peer/peer.h"
#include "tests/support/sim/sim.h"

namespace ios {
namespace {

using json = nlohmann::json;
using ql::testsim::ScopedEnv;
using ql::testsim::Simulator;

const ql::Context kBg = ql::Context::Background();

std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// The preamble is 20 bytes: 16 of address, then the port as four bytes, lowest first. Port 58783
// is 0xE59F and so becomes 9fe50000. An IPv4 address is written in its IPv6-mapped form, with ffff
// ahead of its four bytes.
TEST(UserspacePreamble, Bytes) {
  struct Case {
    std::string ip;
    uint32_t port;
    std::string want;
  } cases[] = {
      {"fd00::1", 58783, "fd000000000000000000000000000001" "9fe50000"},
      {"10.0.0.1", 1, "00000000000000000000ffff0a000001" "01000000"},
  };
  for (const auto& c : cases) {
    auto p = UserspaceTUNPreamble::For(c.ip, c.port);
    ASSERT_TRUE(p.has_value()) << c.ip;
    EXPECT_EQ(Hex(p->Bytes()), c.want);
  }
  // A zone suffix or a host name is refused: the 16 address bytes have no room for a zone, and
  // names are not looked up.
  for (std::string bad : {"fe80::1%eth0", "device.local", ""}) EXPECT_FALSE(UserspaceTUNPreamble::For(bad, 1).has_value()) << bad;
}

TEST(UserspacePreamble, AddressThatDoesNotParseFailsBeforeTheDial) {
  // A real listener on a free port, so that a dial, if one were made, would succeed and be
  // noticed.
  auto listener = ql::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  DeviceEntry d;
  d.UserspaceTUN = true;
  d.UserspaceTUNHost = "127.0.0.1";
  d.UserspaceTUNPort = (*listener)->Port();
  auto c = ConnectTUNDevice(kBg, "fe80::1%eth0", 58783, d);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "ConnectUserSpaceTunnel: target address 'fe80::1%eth0' is not an IP address");
  // Accept has to run into its 200 ms limit. A connection made by mistake would already be waiting
  // in the queue and turn this into a success.
  auto [ctx, cancel] = ql::WithTimeout(kBg, std::chrono::milliseconds(200));
  EXPECT_FALSE((*listener)->Accept(ctx).has_value());  // nobody dialled
}

// The whole text must be a number, so "12x" falls back to 60105 instead of being read as 12.
// Numbers are not checked for range: "0" and "-5" come back as they are.
TEST(TunnelConnect, HttpApiSettings) {
  struct Case {
    std::optional<std::string> port;
    int want;
  } cases[] = {{std::nullopt, 60105}, {"", 60105}, {"abc", 60105}, {"61000", 61000}, {"0", 0}, {"-5", -5}, {"12x", 60105}};
  for (const auto& c : cases) {
    ScopedEnv env("TETHERKIT_AGENT_PORT", c.port);
    EXPECT_EQ(HttpApiPort(), c.want) << c.port.value_or("unset");
  }
  {
    // The inner block ends this override before the next one sets the same variable.
    ScopedEnv env("TETHERKIT_AGENT_HOST", std::nullopt);
    EXPECT_EQ(HttpApiHost(), "127.0.0.1");
  }
  ScopedEnv env("TETHERKIT_AGENT_HOST", "10.1.2.3");
  EXPECT_EQ(HttpApiHost(), "10.1.2.3");
}

// The address is filled in but no handshake result is attached, which is the state of an entry
// before a tunnel is known. Each of the three connects has to report this under its own name and
// with the service asked for, because callers see these texts unchanged.
TEST(TunnelConnect, WithoutRsdEachConnectFailsWithItsOwnTextAndDialsNothing) {
  DeviceEntry d;
  d.Address = "::1";
  auto a = ConnectToServiceTunnelIface(kBg, d, "svc.a");
  auto b = ConnectToShimService(kBg, d, "svc.b");
  auto c = ConnectToXpcServiceTunnelIface(kBg, d, "svc.c");
  ASSERT_FALSE(a.has_value());
  ASSERT_FALSE(b.has_value());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(a.error().Message(), "ConnectToServiceTunnelIface: Cannot connect to svc.a, missing tunnel address and RSD port");
  EXPECT_EQ(b.error().Message(),
            "ConnectToShimService: Cannot connect to svc.b, missing tunnel address and RSD port.  To start the tunnel, "
            "run `tetherkit tunnel start`");
  EXPECT_EQ(c.error().Message(),
            "ConnectToXpcServiceTunnelIface: Cannot connect to svc.c, missing tunnel address and RSD port. To start the "
            "tunnel, run `tetherkit tunnel start`");
}

TEST(RsdHandshake, ParseCases) {
  // Takes plain xpc::Value for each part, so the table can put a value of the wrong type in any of
  // the three places.
  auto body = [](xpc::Value props, xpc::Value type, xpc::Value services) {
    return xpc::Dict{{"Properties", std::move(props)}, {"MessageType", std::move(type)}, {"Services", std::move(services)}};
  };
  // Ports travel as text inside each service's dictionary, so a numeric port is an error case
  // below and not a shortcut.
  auto svc = [](xpc::Value port) { return xpc::Dict{{"a.b", xpc::Dict{{"Port", std::move(port)}}}}; };
  const xpc::Dict props{{"UniqueDeviceID", "UDID-1"}};
  struct Case {
    std::string name;
    xpc::Dict body;
    std::string want;  // empty: succeeds
  } cases[] = {
      {"ok", body(props, "Handshake", svc("58783")), ""},
      {"no properties", xpc::Dict{{"MessageType", "Handshake"}, {"Services", xpc::Dict{}}}, "Handshake: could not read UDID"},
      {"empty udid", body(xpc::Dict{{"UniqueDeviceID", ""}}, "Handshake", svc("1")), "Handshake: could not read UDID"},
      {"udid not text", body(xpc::Dict{{"UniqueDeviceID", int64_t(5)}}, "Handshake", svc("1")), "Handshake: could not read UDID"},
      {"other type", body(props, "Hello", svc("1")), "Handshake: unknown response"},
      {"port x", body(props, "Handshake", svc("x")), "Handshake: failed to parse port: port \"x\" is not a decimal number"},
      {"port too big", body(props, "Handshake", svc("70000")), "Handshake: failed to parse port: port \"70000\" is outside 0-65535"},
      {"port negative", body(props, "Handshake", svc("-1")), "Handshake: failed to parse port: port \"-1\" is outside 0-65535"},
      {"port huge", body(props, "Handshake", svc("99999999999999999999")),
       "Handshake: failed to parse port: port \"99999999999999999999\" is outside 0-65535"},
      {"port not text", body(props, "Handshake", svc(int64_t(1))), "Handshake: port of service 'a.b' is not text"},
      {"services not dict", body(props, "Handshake", "x"), "Handshake: Services is not a dictionary"},
      {"entry not dict", body(props, "Handshake", xpc::Dict{{"a.b", "x"}}), "Handshake: service 'a.b' is not a dictionary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseHandshake(c.body);
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->Udid, "UDID-1");
      EXPECT_EQ(r->GetPort("a.b").value(), 58783);
      // The table can be searched both ways, by name and by port; an unknown name gives an error
      // and not a zero port.
      EXPECT_EQ(r->GetService(58783), "a.b");
      auto missing = r->GetPort("nope");
      ASSERT_FALSE(missing.has_value());
      EXPECT_EQ(missing.error().Message(), "GetPort: the device offers no service named 'nope'");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

// Runs each test against its own simulator. Start must come first, since it fills device_ and
// info_; Enrich then performs a handshake and stores the service table in device_, which the
// tunnel connects need. Tests of the handshake itself skip Enrich and open their own connection.
class RsdSim : public ::testing::Test {
 protected:
  // The argument becomes the simulated device's "rsd" settings, so a test can change the UDID,
  // break a service's port or make the device hang. An empty object keeps the defaults.
  void Start(json rsd) {
    auto s = Simulator::Start({{"devices", json::array({{{"rsd", rsd}}})}});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    sim_.emplace(std::move(*s));
    info_ = sim_->Info()["rsd"][0];
    device_.DeviceID = sim_->DeviceId();
    // The handshake compares the answering device with this serial number, so it has to be the
    // simulator's own UDID for the normal tests to pass.
    device_.Properties.SerialNumber = sim_->Udid();
    device_.Address = info_["address"];
  }
  int RsdPort() { return info_["port"]; }

  // The entry with the tunnel fields, as the application fills them after a handshake.
  void Enrich() {
    auto rsd = NewWithAddrPortDevice(kBg, device_.Address, RsdPort(), device_);
    ASSERT_TRUE(rsd.has_value()) << rsd.error().Message();
    auto hs = rsd->Handshake(kBg);
    ASSERT_TRUE(hs.has_value()) << hs.error().Message();
    // Only the table outlives this function. The connection used for the handshake is closed, and
    // later connects open new ones to the ports found in the table.
    device_.Rsd = std::make_shared<RsdHandshakeResponse>(std::move(*hs));
    EXPECT_TRUE(rsd->Close().has_value());
  }

  std::optional<Simulator> sim_;
  json info_;
  DeviceEntry device_;
};

TEST_F(RsdSim, HandshakeGivesTheUdidAndTheServiceTable) {
  Start(json::object());
  auto rsd = NewWithAddrPortDevice(kBg, device_.Address, RsdPort(), device_);
  ASSERT_TRUE(rsd.has_value()) << rsd.error().Message();
  auto hs = rsd->Handshake(kBg);
  ASSERT_TRUE(hs.has_value()) << hs.error().Message();
  EXPECT_EQ(hs->Udid, sim_->Udid());
  // The simulator reports which ports it really opened, so the parsed table is checked against
  // them and not against fixed numbers.
  for (auto& [name, port] : info_["services"].items()) EXPECT_EQ(hs->GetPort(name).value(), port.get<int>()) << name;
  EXPECT_TRUE(hs->Services.contains("com.apple.test.ping.shim.remote"));
  EXPECT_TRUE(hs->Services.contains("com.apple.test.xpcecho"));
  EXPECT_TRUE(rsd->Close().has_value());
  // Closing a second time must succeed as well.
  EXPECT_TRUE(rsd->Close().has_value());
}

// The override changes only the UDID given in the handshake; device_ still carries the simulator's
// own. The two differ, so the handshake must fail and name both.
TEST_F(RsdSim, AnotherDevicesHandshakeIsRefused) {
  Start({{"udid", "00008110-00000000000000FF"}});
  auto rsd = NewWithAddrPortDevice(kBg, device_.Address, RsdPort(), device_);
  ASSERT_TRUE(rsd.has_value()) << rsd.error().Message();
  auto hs = rsd->Handshake(kBg);
  ASSERT_FALSE(hs.has_value());
  EXPECT_EQ(hs.error().Message(), fmt::format("Handshake: the device answering is 00008110-00000000000000FF, not the "
                                              "device asked for ({})",
                                              sim_->Udid()));
}

// The same range rule as in ParseCases, here with the value arriving over a real connection, to
// show that the parse error passes through Handshake unchanged.
TEST_F(RsdSim, BadPortInTheTable) {
  Start({{"services", {{"com.apple.test.ping.shim.remote", {{"port_text", "70000"}}}}}});
  auto rsd = NewWithAddrPortDevice(kBg, device_.Address, RsdPort(), device_);
  ASSERT_TRUE(rsd.has_value()) << rsd.error().Message();
  auto hs = rsd->Handshake(kBg);
  ASSERT_FALSE(hs.has_value());
  EXPECT_EQ(hs.error().Message(), "Handshake: failed to parse port: port \"70000\" is outside 0-65535");
}

// Connecting still works; it is the answer that never comes. The context is given to Handshake
// alone, so the 300 ms limit applies to the wait for the response, and the text names that step.
TEST_F(RsdSim, SilentDeviceEndsTheHandshakeAtTheDeadline) {
  Start({{"hang", true}});
  auto rsd = NewWithAddrPortDevice(kBg, device_.Address, RsdPort(), device_);
  ASSERT_TRUE(rsd.has_value()) << rsd.error().Message();
  auto [ctx, cancel] = ql::WithTimeout(kBg, std::chrono::milliseconds(300));
  auto hs = rsd->Handshake(ctx);
  ASSERT_FALSE(hs.has_value());
  EXPECT_EQ(hs.error().Message(), "Handshake: failed to receive handshake response. receiveOnStream: context deadline exceeded");
}

// Two stages can fail, resolving the address and dialling it, and each keeps its own prefix. Only
// the prefix is compared, because the rest may depend on the system.
TEST_F(RsdSim, DialFailuresKeepTheirTexts) {
  Start(json::object());
  auto bad = NewWithAddrPortDevice(kBg, "not an address", 1, device_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with(
      "NewWithAddrPortTUNDevice: failed to connect to device: ConnectToHttp2WithAddr: failed to resolve address: "))
      << bad.error().Message();
  // A port nothing listens on (the RSD listener's port on the IPv4 loopback).
  auto refused = NewWithAddrPortDevice(kBg, "::ffff:127.0.0.2", RsdPort(), device_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with(
      "NewWithAddrPortTUNDevice: failed to connect to device: ConnectToHttp2WithAddr: failed to dial: "))
      << refused.error().Message();
}

// Covers three things in one connection: the keep-alive options on the socket, a service that is
// usable straight after the check-in, and the exact check-in request as the simulator logged it.
TEST_F(RsdSim, ShimServiceAfterCheckinWithKeepAlive) {
  Start(json::object());
  Enrich();
  auto conn = ConnectToShimService(kBg, device_, "com.apple.test.ping.shim.remote");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto stream = (*conn)->Conn();
  // The socket options can only be read from the handle of the real socket, so the stream must be
  // one underneath and not a wrapper.
  auto* sock = dynamic_cast<ql::net::Socket*>(stream.get());
  ASSERT_NE(sock, nullptr);
  int on = 0, idle = 0, intvl = 0;
  // getsockopt writes the returned size back into len; all three options are ints, so it can be
  // reused.
  socklen_t len = sizeof on;
  ::getsockopt(sock->Handle(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  ::getsockopt(sock->Handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  ::getsockopt(sock->Handle(), IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &len);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 1);
  EXPECT_EQ(intvl, 1);
  // The first exchange here is already the ping. Had the connect left part of the check-in reply
  // unread, this Read would return it in place of "Pong".
  PlistCodecReadWriter rw(stream, stream);
  ql::plist::Dict ping{{"Request", "Ping"}};
  ASSERT_TRUE(rw.Write(kBg, ping).has_value());
  ql::plist::Dict reply;
  ASSERT_TRUE(rw.Read(kBg, reply).has_value());
  ASSERT_NE(reply.Find("Reply"), nullptr);
  EXPECT_EQ(*reply.Find("Reply")->AsString(), "Pong");
  EXPECT_TRUE((*conn)->Close().has_value());
  // The log is written by another process and may lag behind the reply, so the test waits for the
  // entry before looking at it.
  auto log = sim_->WaitForLog([](const std::vector<json>& l) {
    for (const auto& e : l)
      if (e.value("layer", "") == "service" && e.contains("request") && e["request"].value("Request", "") == "RSDCheckin")
        return true;
    return false;
  });
  bool found = false;
  for (const auto& e : log) {
    if (e.value("layer", "") != "service" || !e.contains("request") || e["request"].value("Request", "") != "RSDCheckin")
      continue;
    found = true;
    // Compares the whole request, so an additional or missing key fails as well as a changed
    // value.
    EXPECT_EQ(e["request"], json({{"Label", "tetherkit"}, {"ProtocolVersion", "2"}, {"Request", "RSDCheckin"}}));
    EXPECT_EQ(e["service"], "com.apple.test.ping.shim.remote");
  }
  // Without this check the loop would pass if no check-in had been logged.
  EXPECT_TRUE(found);
}

TEST_F(RsdSim, ConnectHelperPicksTheRoute) {
  Start(json::object());
  const ServiceNames names{"com.apple.test.ping", "com.apple.test.ping.shim.remote"};
  // The order is fixed: Enrich stores the table in device_ and nothing clears it, so the usbmux
  // round must come first. The same names are passed both times, and only the presence of the
  // table decides which of them is used.
  for (bool tunnel : {false, true}) {
    SCOPED_TRACE(tunnel);
    ScopedEnv env("USBMUXD_SOCKET_ADDRESS", sim_->UsbmuxAddress());
    if (tunnel) Enrich();
    auto conn = ConnectToDeviceService(kBg, device_, names);
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    PlistCodecReadWriter rw((*conn)->Reader(), (*conn)->Writer());
    // The extra "Route" key marks each ping, so the log can later show which service received it.
    ASSERT_TRUE(rw.Write(kBg, ql::plist::Dict{{"Request", "Ping"}, {"Route", tunnel ? "tunnel" : "usbmux"}}).has_value());
    ql::plist::Dict reply;
    ASSERT_TRUE(rw.Read(kBg, reply).has_value());
    EXPECT_EQ(*reply.Find("Reply")->AsString(), "Pong");
    (void)(*conn)->Close();
  }
  auto log = sim_->WaitForLog([](const std::vector<json>& l) {
    int n = 0;
    for (const auto& e : l) n += e.contains("request") && e["request"].value("Request", "") == "Ping";
    // Both pings must be logged before the comparison; each matching entry adds 1 to n.
    return n == 2;
  });
  std::map<std::string, std::string> serviceByRoute;
  for (const auto& e : log)
    if (e.contains("request") && e["request"].value("Request", "") == "Ping")
      serviceByRoute[e["request"]["Route"]] = e["service"];
  EXPECT_EQ(serviceByRoute["usbmux"], "com.apple.test.ping");
  EXPECT_EQ(serviceByRoute["tunnel"], "com.apple.test.ping.shim.remote");
}

TEST_F(RsdSim, XpcServiceThroughTheTunnel) {
  Start(json::object());
  Enrich();
  auto conn = ConnectToXpcServiceTunnelIface(kBg, device_, "com.apple.test.xpcecho");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  // 70000 bytes also exceed the 65535-byte flow-control window HTTP/2 starts with by default, so
  // the body has to be sent in pieces and put together again before the comparison.
  xpc::Dict body{{"n", uint64_t(7)}, {"big", xpc::Bytes(70000, 3)}};  // larger than one frame
  ASSERT_TRUE(conn->Send(kBg, body, xpc::HeartbeatRequestFlag).has_value());
  auto reply = conn->ReceiveOnServerClientStream(kBg);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  // Two layers are checked: the receive itself succeeded, and it delivered a body, which a message
  // may lack.
  ASSERT_TRUE(reply->has_value());
  EXPECT_EQ(*(*reply)->Find("echo")->As<xpc::Dict>(), body);
  EXPECT_EQ(*(*reply)->Find("flags")->As<uint64_t>(), 0x10101u);
}

TEST_F(RsdSim, UserspaceProxyReceivesThePreamble) {
  Start(json::object());
  Enrich();
  auto proxy = ql::testpeer::StartPython("tests/ios/rsd/userspace_proxy.py", {});
  ASSERT_TRUE(proxy.has_value());
  // The proxy's first line is its port, which must be known before the connect; its second line
  // describes the preamble it received.
  auto port = proxy->ReadLine();
  ASSERT_TRUE(port.has_value()) << port.error().Message();
  // Set after Enrich, so the handshake went directly to the simulator and only the service connect
  // goes through the proxy.
  device_.UserspaceTUN = true;
  device_.UserspaceTUNHost = "127.0.0.1";
  device_.UserspaceTUNPort = std::stoi(*port);
  auto conn = ConnectToShimService(kBg, device_, "com.apple.test.ping.shim.remote");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto seen = proxy->ReadLine();
  ASSERT_TRUE(seen.has_value());
  json j = json::parse(*seen);
  int servicePort = info_["services"]["com.apple.test.ping.shim.remote"];
  EXPECT_EQ(j["address"], "::1");
  EXPECT_EQ(j["port"], servicePort);
  // The raw bytes repeat the layout of the Bytes test for a port chosen at run time: the address
  // ::1, then the port with its low byte first. Port 50000, which is 0xC350, would give 50c30000.
  EXPECT_EQ(j["raw"], "00000000000000000000000000000001" +
                          fmt::format("{:02x}{:02x}0000", servicePort & 0xff, servicePort >> 8));
  // The ping shows that the stream goes on to the service after the preamble, with no preamble
  // bytes left in front of the plist traffic.
  PlistCodecReadWriter rw((*conn)->Reader(), (*conn)->Writer());
  ASSERT_TRUE(rw.Write(kBg, ql::plist::Dict{{"Request", "Ping"}}).has_value());
  ql::plist::Dict reply;
  ASSERT_TRUE(rw.Read(kBg, reply).has_value());
  EXPECT_EQ(*reply.Find("Reply")->AsString(), "Pong");
}

}  // namespace
}  // namespace ios
