// The CoreDevice request envelope, the launch input, and the app service and stdio socket against
// the simulator's iOS 17 device (its XPC and HTTP/2 side is its own Python code).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "ios/appservice/appservice.h"
#include "ios/coredevice/coredevice.h"
#include "ios/openstdio/openstdio.h"
#include "ios/rsd.h"
#include "platform/plist/plist.h"
#include "tests/support/sim/service_fixture.h"

namespace ios {
namespace {

using json = nlohmann::json;

// Has no deadline; the tests that need a time limit derive their own context from it.
const ql::Context kBg = ql::Context::Background();
// Lowercase only and anchored at both ends, so uppercase digits or surrounding text do not match.
const std::regex kLowerUuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");

// Gives the nested dictionary, or a shared empty one when the key is missing or holds another
// kind. The empty one is static so that the returned reference stays valid; otherwise the
// reference lives only as long as d.
const xpc::Dict& D(const xpc::Dict& d, std::string_view key) {
  static const xpc::Dict none;
  const xpc::Value* v = d.Find(key);
  return v && v->As<xpc::Dict>() ? *v->As<xpc::Dict>() : none;
}

TEST(CoreDeviceRequest, EnvelopeKeysAndKinds) {
  auto a = coredevice::BuildRequest("dev-1", "com.apple.coredevice.feature.x", xpc::Dict{{"k", int64_t(1)}});
  auto b = coredevice::BuildRequest("dev-1", "com.apple.coredevice.feature.x", xpc::Dict{});
  ASSERT_TRUE(a.has_value() && b.has_value());
  std::vector<std::string> keys;
  // Comparing the whole list in iteration order also catches an extra or a missing key, not just a
  // wrong value.
  for (const auto& [k, v] : *a) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"CoreDevice.CoreDeviceDDIProtocolVersion", "CoreDevice.action",
                                            "CoreDevice.coreDeviceVersion", "CoreDevice.deviceIdentifier",
                                            "CoreDevice.featureIdentifier", "CoreDevice.input",
                                            "CoreDevice.invocationIdentifier"}));
  // The casts fix the integer kind on the wire: the protocol version and the component count are
  // signed, the version components unsigned.
  EXPECT_EQ(*a->Find("CoreDevice.CoreDeviceDDIProtocolVersion"), xpc::Value(int64_t(0)));
  EXPECT_EQ(*a->Find("CoreDevice.action"), xpc::Value(xpc::Dict{}));
  // "348.1" has two components, which is what the count records; the list itself is padded with
  // zeros to five.
  EXPECT_EQ(*a->Find("CoreDevice.coreDeviceVersion"),
            xpc::Value(xpc::Dict{{"components", xpc::Array{uint64_t(348), uint64_t(1), uint64_t(0), uint64_t(0),
                                                           uint64_t(0)}},
                                 {"originalComponentsCount", int64_t(2)},
                                 {"stringValue", "348.1"}}));
  EXPECT_EQ(*a->Find("CoreDevice.deviceIdentifier"), xpc::Value("dev-1"));
  EXPECT_EQ(*a->Find("CoreDevice.featureIdentifier"), xpc::Value("com.apple.coredevice.feature.x"));
  EXPECT_EQ(*a->Find("CoreDevice.input"), xpc::Value(xpc::Dict{{"k", int64_t(1)}}));
  const std::string* ia = a->Find("CoreDevice.invocationIdentifier")->As<std::string>();
  const std::string* ib = b->Find("CoreDevice.invocationIdentifier")->As<std::string>();
  ASSERT_TRUE(ia && ib);
  EXPECT_TRUE(std::regex_match(*ia, kLowerUuid)) << *ia;
  // Both requests were built from the same device and feature, so the invocation identifier must
  // be made anew for each call.
  EXPECT_NE(*ia, *ib);
}

TEST(LaunchPayload, FixedOptionsAndBinaryPlatformOptions) {
  // An arbitrary identifier, used for all three streams just as a real launch does with its single
  // socket.
  const xpc::Uuid id{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  const xpc::Dict stdio{{"standardInput", id}, {"standardOutput", id}, {"standardError", id}};
  struct Case {
    std::string name;
    xpc::Array args;
    xpc::Dict env;
    ql::plist::Dict options;
    bool terminate;
  } cases[] = {
      {"empty", {}, {}, {}, false},
      {"full", {"-a", int64_t(2)}, {{"A", "1"}, {"B", "2"}}, {{"ActivateSuspended", true}, {"n", uint64_t(3)}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xpc::Dict p = appservice::buildAppLaunchPayload("com.quay.sample", c.args, c.env, c.options, c.terminate, stdio);
    EXPECT_EQ(*p.Find("applicationSpecifier"),
              xpc::Value(xpc::Dict{{"bundleIdentifier", xpc::Dict{{"_0", "com.quay.sample"}}}}));
    EXPECT_EQ(*p.Find("standardIOIdentifiers"), xpc::Value(stdio));
    const xpc::Dict& o = D(p, "options");
    EXPECT_EQ(*o.Find("arguments"), xpc::Value(c.args));
    EXPECT_EQ(*o.Find("environmentVariables"), xpc::Value(c.env));
    EXPECT_EQ(*o.Find("standardIOUsesPseudoterminals"), xpc::Value(true));
    EXPECT_EQ(*o.Find("startStopped"), xpc::Value(false));
    EXPECT_EQ(*o.Find("terminateExisting"), xpc::Value(c.terminate));
    EXPECT_EQ(*o.Find("user"), xpc::Value(xpc::Dict{{"active", true}}));
    // The key has to be present with a null value, which is different from being absent. The check
    // is fatal because the next line follows the pointer.
    ASSERT_NE(o.Find("workingDirectory"), nullptr);
    EXPECT_TRUE(o.Find("workingDirectory")->Holds<xpc::Null>());
    // The options travel as raw bytes that hold a binary property list, not as a nested
    // dictionary.
    const xpc::Bytes* raw = o.Find("platformSpecificOptions")->As<xpc::Bytes>();
    ASSERT_NE(raw, nullptr);
    // Keeps the eight-byte prefix read below inside the buffer.
    ASSERT_GE(raw->size(), 8u);
    EXPECT_EQ(std::string(raw->begin(), raw->begin() + 8), "bplist00");
    // Decoding and comparing values leaves the encoder free in its byte layout, while the content
    // must survive the round trip.
    auto back = ql::plist::DecodeBinary(*raw);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, ql::plist::Value(c.options));
  }
}

TEST(LaunchReply, PidFromResponse) {
  // Wraps a pid of any kind in the nesting of a launch reply: output, then process token, then
  // process identifier.
  auto reply = [](xpc::Value pid) {
    return xpc::Dict{{"CoreDevice.output", xpc::Dict{{"processToken", xpc::Dict{{"processIdentifier", pid}}}}}};
  };
  // The error text tells at which level the lookup stopped: no output, no usable token, or no
  // usable pid. Only a signed 64-bit pid is accepted; the same 4321 as unsigned or as text is
  // refused.
  struct Case {
    std::string name;
    xpc::Dict reply;
    std::string want;  // empty: pid 4321
  } cases[] = {
      {"int64", reply(int64_t(4321)), ""},
      {"uint64", reply(uint64_t(4321)), "pidFromResponse: could not get pid from processToken"},
      {"text", reply("4321"), "pidFromResponse: could not get pid from processToken"},
      {"no pid", xpc::Dict{{"CoreDevice.output", xpc::Dict{{"processToken", xpc::Dict{}}}}},
       "pidFromResponse: could not get pid from processToken"},
      {"no token", xpc::Dict{{"CoreDevice.output", xpc::Dict{}}}, "pidFromResponse: could not get processToken from response"},
      {"token not dict", xpc::Dict{{"CoreDevice.output", xpc::Dict{{"processToken", int64_t(1)}}}},
       "pidFromResponse: could not get processToken from response"},
      {"device error", xpc::Dict{{"CoreDevice.error", xpc::Dict{{"code", int64_t(3)}}}},
       "pidFromResponse: could not get pid from response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pid = appservice::pidFromResponse(c.reply);
    if (c.want.empty()) {
      ASSERT_TRUE(pid.has_value()) << pid.error().Message();
      EXPECT_EQ(*pid, 4321);
    } else {
      ASSERT_FALSE(pid.has_value());
      EXPECT_EQ(pid.error().Message(), c.want);
    }
  }
}

TEST(StdIo, WithoutTunnelOrStream) {
  // An entry without a handshake has no service ports to look up, so both constructors must fail
  // with a message, and the app service's message tells the user how to start a tunnel.
  DeviceEntry plain;
  auto s = openstdio::NewOpenStdIoSocket(kBg, plain);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "NewOpenStdIoSocket: no rsd device found");
  auto a = appservice::New(kBg, plain);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Message(),
            "new: ConnectToXpcServiceTunnelIface: Cannot connect to com.apple.coredevice.appservice, missing tunnel "
            "address and RSD port. To start the tunnel, run `tetherkit tunnel start`");
  // A default-constructed connection has no socket; each operation must return an error naming
  // itself.
  openstdio::Connection none;
  uint8_t buf[4];
  EXPECT_EQ(none.Read(buf).error().Message(), "Read: not connected to service");
  EXPECT_EQ(none.Write(buf).error().Message(), "Write: not connected to service");
  EXPECT_EQ(none.Close().error().Message(), "Close: not connected to service");
}

// Service names to the simulator's ports, with some names pointing at another listener.
struct PortTable final : RsdPortProvider {
  // The transparent comparator lets find take a string_view without building a string first.
  std::map<std::string, int, std::less<>> ports;
  // A name outside the table is an error, not port 0, so a test using a service it did not list
  // fails visibly.
  ql::Result<int> GetPort(std::string_view name) const override {
    auto it = ports.find(name);
    if (it == ports.end()) return ql::Fail(ql::Errorf("GetPort: no {}", name));
    return it->second;
  }
};

// The simulator is started once for the suite and its request log is shared, so tests compare
// against an earlier log size or look at the newest entry. The device entry is built afresh for
// each test.
class AppServiceSim : public ql::testsim::SuiteSimTest {
 protected:
  static void SetUpTestSuite() { StartSuite({{"devices", json::array({{{"rsd", json::object()}}})}}); }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a
    // simulator.
    ASSERT_NE(sim_, nullptr);
    const json& info = sim_->Info()["rsd"][0];
    device_ = ql::testsim::ReadyEntry(*sim_);
    device_.Address = info["address"];
    // This connection serves only the handshake. Its answer maps service names to ports and is
    // stored in the entry, where later connections look them up, so the connection itself can be
    // closed at once.
    auto rsd = NewWithAddrPortDevice(kBg, device_.Address, info["port"].get<int>(), device_);
    ASSERT_TRUE(rsd.has_value()) << rsd.error().Message();
    auto hs = rsd->Handshake(kBg);
    ASSERT_TRUE(hs.has_value()) << hs.error().Message();
    device_.Rsd = std::make_shared<RsdHandshakeResponse>(std::move(*hs));
    (void)rsd->Close();
  }
  // The entry with the stdio socket's name pointing at one of the simulator's variants.
  DeviceEntry WithStdio(const std::string& variant) {
    auto table = std::make_shared<PortTable>();
    table->ports[std::string(appservice::kServiceName)] =
        sim_->Info()["rsd"][0]["services"][std::string(appservice::kServiceName)].get<int>();
    table->ports[std::string(openstdio::kServiceName)] =
        sim_->Info()["rsd"][0]["services"][std::string(openstdio::kServiceName) + variant].get<int>();
    DeviceEntry d = device_;
    d.Rsd = table;
    return d;
  }
  static std::vector<json> AppLog() { return sim_->RequestLog("appservice"); }
  // Reads the stdio stream until `want` has arrived or the stream ends.
  static std::string ReadUntil(appservice::LaunchedAppWithStdIo& app, const std::string& want) {
    std::string got;
    uint8_t buf[512];
    while (got.find(want) == std::string::npos) {
      auto n = app.Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    return got;
  }

  DeviceEntry device_;
};

TEST_F(AppServiceSim, ListsLaunchesAndKillsAnApp) {
  auto svc = appservice::New(kBg, device_);
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  EXPECT_TRUE(std::regex_match(svc->DeviceId(), kLowerUuid)) << svc->DeviceId();

  auto apps = svc->ListApps(kBg);
  ASSERT_TRUE(apps.has_value()) << apps.error().Message();
  auto sample = std::find_if(apps->begin(), apps->end(), [](const auto& a) { return a.BundleIdentifier == "com.quay.sample"; });
  // Fatal, because the iterator is followed right after.
  ASSERT_NE(sample, apps->end());
  EXPECT_EQ(sample->Name, "Sample");
  EXPECT_TRUE(sample->Removable);

  // Earlier tests may have left entries; the launch will be the first one at this index.
  const size_t logBefore = AppLog().size();
  auto app = svc->LaunchAppWithStdIo(kBg, "com.quay.sample", xpc::Array{"-flag", "two words"},
                                     xpc::Dict{{"QUAY_MODE", "test"}}, ql::plist::Dict{{"ActivateSuspended", true}},
                                     false);
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  EXPECT_GE(app->Pid, 1000);
  // The app's output arrives on the stdio socket, and what we write reaches its input.
  std::string banner = ReadUntil(*app, "\n");
  EXPECT_EQ(banner, fmt::format("com.quay.sample pid={} args=[\"-flag\", \"two words\"] env={{\"QUAY_MODE\": \"test\"}}\n",
                                app->Pid));
  const std::string input = "hello app\n";
  ASSERT_TRUE(app->Write(std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size())).has_value());
  // The app echoes its input. Exact equality also shows that nothing else came between the banner
  // and the echo.
  EXPECT_EQ(ReadUntil(*app, input), input);

  auto procs = svc->ListProcesses(kBg);
  ASSERT_TRUE(procs.has_value()) << procs.error().Message();
  auto running = std::find_if(procs->begin(), procs->end(), [&](const auto& p) { return p.Pid == app->Pid; });
  ASSERT_NE(running, procs->end());
  EXPECT_EQ(running->ExecutableURL, "/private/var/containers/Bundle/Application/5E1F0C3A/Sample.app/Sample");

  // What the device received: the launch request with the stdio socket it had named first.
  auto log = AppLog();
  ASSERT_GT(log.size(), logBefore);
  // A copy, not a reference: the log is replaced after the kill below, while parts of this request
  // are still compared then.
  const json launch = log[logBefore];
  ASSERT_EQ(launch.value("event", ""), "launch") << launch.dump();
  EXPECT_EQ(launch["flags"], 0x10101);
  EXPECT_EQ(launch["pid"], app->Pid);
  EXPECT_EQ(launch["bplist"], true);
  EXPECT_EQ(launch["platformSpecificOptions"], json({{"ActivateSuspended", true}}));
  const json req = launch["request"];
  EXPECT_EQ(req["CoreDevice.deviceIdentifier"], svc->DeviceId());
  // The simulator logs numbers with their wire kind, so a component sent as signed would fail
  // here.
  EXPECT_EQ(req["CoreDevice.coreDeviceVersion"]["components"],
            json::parse(R"([{"uint64":348},{"uint64":1},{"uint64":0},{"uint64":0},{"uint64":0}])"));
  const json& opts = req["CoreDevice.input"]["options"];
  EXPECT_EQ(opts["arguments"], json({"-flag", "two words"}));
  EXPECT_EQ(opts["environmentVariables"], json({{"QUAY_MODE", "test"}}));
  EXPECT_TRUE(opts["workingDirectory"].is_null());
  const json& ids = req["CoreDevice.input"]["standardIOIdentifiers"];
  // One socket serves as input, output and error, so all three identifiers must be the one read
  // from it.
  EXPECT_EQ(ids["standardInput"]["uuid"], app->StdIo().ID.String());
  EXPECT_EQ(ids["standardOutput"], ids["standardInput"]);
  EXPECT_EQ(ids["standardError"], ids["standardInput"]);
  // The service log ties that identifier to a socket which the simulator itself opened and named.
  bool named = false;
  for (const auto& e : sim_->RequestLog("service"))
    named |= e.value("event", "") == "stdio" && e.value("uuid", "") == app->StdIo().ID.String();
  EXPECT_TRUE(named) << "the stdio socket the device opened";

  // KillProcess sends signal 9, SIGKILL. It is the latest request, hence the last log entry.
  ASSERT_TRUE(svc->KillProcess(kBg, app->Pid).has_value());
  log = AppLog();
  EXPECT_EQ(log.back()["event"], "signal");
  EXPECT_EQ(log.back()["request"]["CoreDevice.input"]["signal"], json({{"int64", 9}}));
  EXPECT_EQ(log.back()["flags"], 0x10101);
  // Two requests of one connection: one device identifier, two invocations.
  EXPECT_EQ(log.back()["request"]["CoreDevice.deviceIdentifier"], req["CoreDevice.deviceIdentifier"]);
  EXPECT_NE(log.back()["request"]["CoreDevice.invocationIdentifier"], req["CoreDevice.invocationIdentifier"]);
  // The ended app's standard output ends.
  uint8_t buf[64];
  // Close has not been called on our side yet, so this end comes from the device and must look
  // like a normal end of stream.
  auto after = app->Read(buf);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(ql::Is(after.error(), ql::ErrEndOfStream())) << after.error().Message();
  procs = svc->ListProcesses(kBg);
  ASSERT_TRUE(procs.has_value());
  EXPECT_TRUE(std::none_of(procs->begin(), procs->end(), [&](const auto& p) { return p.Pid == app->Pid; }));

  // The process is gone, so the device's own error must reach the caller with its code and
  // description.
  auto again = svc->KillProcess(kBg, app->Pid);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), fmt::format("killProcess: device returned error: map[code:6 "
                                                 "NSLocalizedDescription:no process with pid {}]",
                                                 app->Pid));
  EXPECT_TRUE(app->Close().has_value());
  EXPECT_TRUE(svc->Close().has_value());
  // Closing a second time must succeed as well.
  EXPECT_TRUE(svc->Close().has_value());
}

TEST_F(AppServiceSim, FailedLaunchClosesItsStdioSocket) {
  auto svc = appservice::New(kBg, device_);
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  // The stdio socket is opened before the launch request is sent, because the request has to name
  // it. When the device then refuses, the launch call has to close the socket, as the caller gets
  // no object to close.
  auto app = svc->LaunchAppWithStdIo(kBg, "com.quay.absent", {}, {}, {}, false);
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().Message(),
            "LaunchAppWithStdIo: failed to launch app: launchApp: failed to get PID: pidFromResponse: could not get pid "
            "from response");
  const json launch = AppLog().back();
  EXPECT_EQ(launch["error"], "no application with bundle identifier com.quay.absent");
  // No app object came back, so the socket's identifier is taken from the request the device
  // logged.
  const std::string sid = launch["request"]["CoreDevice.input"]["standardIOIdentifiers"]["standardInput"]["uuid"];
  // The simulator notices the close in its own time, so the entry is waited for instead of
  // expected at once. The returned log is then checked again, so a wait that ends without the
  // entry fails the test.
  auto log = sim_->WaitForLog([&](const std::vector<json>& l) {
    return std::any_of(l.begin(), l.end(), [&](const json& e) {
      return e.value("event", "") == "stdio_closed" && e.value("uuid", "") == sid;
    });
  }, 10000);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const json& e) {
    return e.value("event", "") == "stdio_closed" && e.value("uuid", "") == sid;
  })) << "stdio socket " << sid << " left open";
  // terminateExisting: a running app is ended before the new launch; without it the device refuses.
  auto first = svc->LaunchAppWithStdIo(kBg, "com.quay.sample", {}, {}, {}, true);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto refused = svc->LaunchAppWithStdIo(kBg, "com.quay.sample", {}, {}, {}, false);
  EXPECT_FALSE(refused.has_value());
  auto second = svc->LaunchAppWithStdIo(kBg, "com.quay.sample", {}, {}, {}, true);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  // Exactly the first pid: the refused launch in between neither ended the first app nor started
  // another.
  EXPECT_EQ(AppLog().back()["terminated"], json::array({first->Pid}));
  // Leaves no sample app running for the tests that follow in the same simulator.
  EXPECT_TRUE(svc->KillProcess(kBg, second->Pid).has_value());
}

TEST_F(AppServiceSim, StdioSocketIdentityIsBoundedByTheContext) {
  auto ok = openstdio::NewOpenStdIoSocket(kBg, device_);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_FALSE(ok->ID.IsNil());
  auto other = openstdio::NewOpenStdIoSocket(kBg, device_);
  ASSERT_TRUE(other.has_value());
  // Each socket gets its own identifier, otherwise a launch could not say which one it means.
  EXPECT_NE(ok->ID, other->ID);

  // The connection opens but no identifier arrives; only the 300 ms deadline ends the wait, and
  // the error must say so.
  auto [ctx, cancel] = ql::WithTimeout(kBg, std::chrono::milliseconds(300));
  auto silent = openstdio::NewOpenStdIoSocket(ctx, WithStdio(".silent"));
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().Message(), "NewOpenStdIoSocket: failed to read UUID: context deadline exceeded");
  // Here the stream ends before a whole identifier has arrived. That is reported as an unexpected
  // end, not as the normal end of stream.
  auto shortId = openstdio::NewOpenStdIoSocket(kBg, WithStdio(".short"));
  ASSERT_FALSE(shortId.has_value());
  EXPECT_EQ(shortId.error().Message(), "NewOpenStdIoSocket: failed to read UUID: unexpected EOF");

  DeviceEntry closed = WithStdio("");
  // The cast holds because WithStdio always stores a PortTable. The table is new for each call, so
  // this change touches only this entry.
  static_cast<PortTable&>(*closed.Rsd).ports[std::string(openstdio::kServiceName)] = 1;  // nothing listens
  auto refused = openstdio::NewOpenStdIoSocket(kBg, closed);
  ASSERT_FALSE(refused.has_value());
  // Only the prefix is compared, since the rest depends on the system's own connection error.
  EXPECT_TRUE(refused.error().Message().starts_with("NewOpenStdIoSocket: failed to open connection: ")) << refused.error().Message();
}

TEST_F(AppServiceSim, ReadAfterOrDuringCloseIsTheEndOfStream) {
  auto s = openstdio::NewOpenStdIoSocket(kBg, device_);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  std::atomic<bool> started{false};
  // Starts as a success value, so the check below fails unless the reader has really stored an
  // error. It needs no lock because it is read only after the join.
  ql::Result<size_t> blocked = size_t(0);
  std::thread reader([&] {
    uint8_t buf[16];
    started = true;
    blocked = s->Read(buf);
  });
  while (!started) std::this_thread::yield();
  // The flag is set just before Read, so the pause gives the reader time to block inside it.
  // Should the reader be slower, its Read starts after the close and must give the same result, so
  // timing cannot break the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(s->Close().has_value());
  // Returns only if Close has woken the blocked Read; otherwise the test would hang here.
  reader.join();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(ql::Is(blocked.error(), ql::ErrEndOfStream())) << blocked.error().Message();
  uint8_t buf[4];
  auto after = s->Read(buf);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(ql::Is(after.error(), ql::ErrEndOfStream())) << after.error().Message();
  EXPECT_TRUE(s->Close().has_value());
}

TEST_F(AppServiceSim, LaunchWithASilentStdioSocketSendsNothing) {
  // Only the stdio name is redirected, so the app service itself connects normally.
  auto svc = appservice::New(kBg, WithStdio(".silent"));
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  const size_t before = AppLog().size();
  auto [ctx, cancel] = ql::WithTimeout(kBg, std::chrono::milliseconds(300));
  // The deadline expires while the call waits for the socket's identifier. Without one there is
  // nothing to put in the launch request, so the call must stop before sending it.
  auto app = svc->LaunchAppWithStdIo(ctx, "com.quay.sample", {}, {}, {}, false);
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().Message(),
            "LaunchAppWithStdIo: failed to open stdio socket: NewOpenStdIoSocket: failed to read UUID: context deadline "
            "exceeded");
  // The connection is still usable, and the device saw no launch.
  auto procs = svc->ListProcesses(kBg);
  ASSERT_TRUE(procs.has_value()) << procs.error().Message();
  auto log = AppLog();
  // The one new entry is the process list just asked for; a launch that had slipped out would make
  // it two.
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_EQ(log.back()["event"], "listprocesses");
}

}  // namespace
}  // namespace ios
