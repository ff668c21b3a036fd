// The three runner flows end to end against the simulator's test daemon, instruments and CoreDevice
// app service (their DTX, keyed-archive and XPC sides are the simulator's own Python code; the
// configuration the host answers with is decoded there with plistlib).
#include "ios/testmanagerd/runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "ios/rsd.h"
#include "platform/plist/value.h"
#include "ios/usbmux.h"
#include "tests/support/sim/service_fixture.h"

namespace ios::testmanagerd {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// StartDevice does not pass these three values to the simulator, so they have to agree with the
// app it lists by default.
constexpr std::string_view kRunner = "com.facebook.WebDriverAgentRunner.xctrunner";
constexpr std::string_view kRunnerPath = "/private/var/containers/Bundle/Application/9B2D/WebDriverAgentRunner-Runner.app";
constexpr std::string_view kRunnerHome = "/private/var/mobile/Containers/Data/Application/C0DE";
constexpr auto kBound = 20s;  // generous: outcomes are checked, not times
// Accepts lower-case hexadecimal only, so an identifier in upper case fails the match.
const std::regex kLowerUuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");

class DiscardWriter final : public ql::io::Writer {
 public:
  // An empty Status means success, so the listener can write its log text without any of it being
  // kept.
  ql::Status WriteAll(std::span<const uint8_t>) override { return {}; }
};

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Gen {
  std::string name;
  std::string version;
  Generation generation;
};
// The order is part of the contract: tests pick entries by index, and the tables of expected
// errors and expected calls are read with the same index.
const Gen kGens[] = {
    {"xcode11", "13.7", Generation::kXcode11},
    {"xcode12", "16.7", Generation::kXcode12},
    {"ios17", "17.4.1", Generation::kIos17},
};

// StartDevice has to come first in a test, because Config copies the device entry that it fills.
// Tests then run the flow with RunUntil, when it ends by itself, or with RunAndCancelWhenReady,
// when it has to be stopped, and judge it by the simulator's request log.
class RunnerFlowTest : public ql::testsim::ServiceTest {
 protected:
  // One device of that version; with a tunnel from 17 on. `daemon` goes under the test daemon's
  // service names, `device` is merged into the device.
  void StartDevice(const Gen& g, const json& daemon = json::object(), const json& device = json::object()) {
    json dev = {{"product_version", g.version}};
    json services = json::object();
    // Each generation reaches the test daemon under another service name, so the daemon settings
    // take effect only under the name that matches the version.
    const char* name = g.generation == Generation::kXcode11   ? "com.apple.testmanagerd.lockdown"
                       : g.generation == Generation::kXcode12 ? "com.apple.testmanagerd.lockdown.secure"
                                                              : "com.apple.dt.testmanagerd.remote";
    services[name] = daemon;
    if (g.generation == Generation::kIos17) dev["rsd"] = json::object();
    dev["services"] = services;
    // A merge patch joins objects key by key, so a "services" object given by a test adds to the
    // daemon entry made above instead of replacing it. Arrays are replaced whole.
    dev.merge_patch(device);
    Start({{"devices", json::array({dev})}});
    // Starting from a fresh entry drops the address and handshake of the previous device when a
    // test loops over the generations.
    entry_ = Entry();
    if (g.generation == Generation::kIos17) {
      // The simulator chooses the tunnel address and port, so they are read from its info after
      // Start.
      const json& info = sim().Info()["rsd"][0];
      entry_.Address = info["address"];
      auto rsd = NewWithAddrPortDevice(ql::Background(), entry_.Address, info["port"].get<int>(), entry_);
      ASSERT_TRUE(rsd) << rsd.error().Message();
      auto hs = rsd->Handshake(ql::Background());
      ASSERT_TRUE(hs) << hs.error().Message();
      // The handshake result is held by a shared pointer, so the copies of entry_ that Config
      // makes all refer to the same one. The discovery connection itself is no longer needed after
      // this.
      entry_.Rsd = std::make_shared<RsdHandshakeResponse>(std::move(*hs));
      (void)rsd->Close();
    }
  }

  TestConfig Config() {
    TestConfig c;
    c.BundleId = std::string(kRunner);
    c.TestRunnerBundleId = std::string(kRunner);
    c.XctestConfigName = "WebDriverAgentRunner.xctest";
    c.Device = entry_;
    // A copy of the current entry: a configuration made before the next StartDevice would still
    // point at the old device.
    c.Listener = NewTestListener(std::make_shared<DiscardWriter>(), std::make_shared<DiscardWriter>(),
                                 std::filesystem::temp_directory_path().string());
    return c;
  }

  // Runs the flow on its own task until it ends by itself.
  TestRun RunUntil(const ql::Context& ctx, const TestConfig& c) {
    // The task captures ctx and c by reference. That holds because get below waits for the task
    // before this function, and with it the references, goes away.
    auto f = std::async(std::launch::async, [&] { return RunTestWithConfig(ctx, c); });
    // Allows 40 s, twice the usual bound. The simulator's error output is added to the failure,
    // since a stuck flow often shows its cause only there.
    EXPECT_EQ(f.wait_for(kBound * 2), std::future_status::ready) << sim().Stderr();
    return f.get();
  }
  // Cancels only after the log shows both the configuration reply and the start of the test plan.
  // Cancelling sooner could cut the run short and leave out calls that the tests expect to find.
  TestRun RunAndCancelWhenReady(const TestConfig& c) {
    auto [ctx, cancel] = ql::WithCancel(ql::Background());
    // ctx is a structured binding, so the init-capture gives the lambda its own copy under an
    // ordinary name.
    auto f = std::async(std::launch::async, [&, ctx = ctx] { return RunTestWithConfig(ctx, c); });
    // Running: the runner has its configuration and the test plan was started.
    auto running = [](const std::vector<json>& l) {
      return !Events(l, "runner_ready_reply").empty() &&
             !Where(l, [](const json& e) {
                return Text(e, "selector") == "_IDE_startExecutingTestPlanWithProtocolVersion:";
              }).empty();
    };
    auto log = sim().WaitForLog(running, int(std::chrono::milliseconds(kBound).count()));
    // The condition is tested again on the returned log, so a wait that gave up is reported here.
    // The run is cancelled in either case, which lets the task end.
    EXPECT_TRUE(running(log)) << sim().Stderr();
    cancel();
    EXPECT_EQ(f.wait_for(kBound), std::future_status::ready) << "cancelling ends the run";
    return f.get();
  }

  // Log entries with an "event" key are things the simulator noted, such as a launch or a kill.
  // Entries without one are messages, which is how HostCalls and Calls tell the two apart.
  static std::vector<json> Events(const std::vector<json>& log, const std::string& event) {
    return Where(log, [&](const json& e) { return Text(e, "layer") == "dtx" && Text(e, "event") == event; });
  }
  // Gives empty text for a key that is missing or holds something else, so the filters can be
  // applied to log entries of different shapes without an exception.
  static std::string Text(const json& e, const char* key) {
    auto it = e.find(key);
    return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  // The host's method calls (type 2) in arrival order, as "service|channel name|selector".
  std::vector<std::string> HostCalls() {
    std::vector<std::string> out;
    for (const auto& e : sim().RequestLog("dtx")) {
      // The default of -1 also drops entries that carry no type at all.
      if (e.contains("event") || e.value("type", -1) != 2) continue;
      // A channel without a name leaves its middle field empty, as in
      // "com.apple.testmanagerd.lockdown||_IDE_startExecutingTestPlanWithProtocolVersion:".
      out.push_back(Text(e, "service") + "|" + Text(e, "channel_name") + "|" + Text(e, "selector"));
    }
    return out;
  }
  std::vector<json> Calls(const std::string& selector) {
    return Where(sim().RequestLog("dtx"),
                 [&](const json& e) { return !e.contains("event") && Text(e, "selector") == selector; });
  }

  DeviceEntry entry_;
};

TEST(RunnerVersions, RoutingTable) {
  // The rows sit on both sides of the two borders: 13.9.9 still belongs to the first generation,
  // 14.0 opens the second, 16.7 is still in it, and 17.0 opens the third.
  const std::pair<const char*, Generation> cases[] = {
      {"13.7", Generation::kXcode11}, {"13.9.9", Generation::kXcode11}, {"14.0", Generation::kXcode12},
      {"16.7", Generation::kXcode12}, {"17.0", Generation::kIos17},     {"18.1", Generation::kIos17},
  };
  for (const auto& [text, want] : cases) {
    auto v = ql::SemVer::Parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(generationFor(*v), want) << text;
  }
}

TEST(RunnerApps, GetAppInfoTakesTheFirstMatchAndEmptiesWhatIsNoText) {
  using ql::plist::Dict;
  using ql::plist::Value;
  // "runner" is listed twice to show that the first entry wins, and its CFBundleName is a number.
  // "nohome" has no Path, and its environment is text instead of a dictionary.
  std::vector<installationproxy::AppInfo> apps = {
      {Dict{{"CFBundleIdentifier", Value("other")}, {"Path", Value("/o")}}},
      {Dict{{"CFBundleIdentifier", Value("runner")}, {"Path", Value("/first")}, {"CFBundleName", Value(int64_t(3))},
            {"EnvironmentVariables", Value(Dict{{"HOME", Value("/home/first")}})}}},
      {Dict{{"CFBundleIdentifier", Value("runner")}, {"Path", Value("/second")}}},
      {Dict{{"CFBundleIdentifier", Value("nohome")}, {"EnvironmentVariables", Value("not a dictionary")}}},
  };
  auto first = getappInfo("runner", apps);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->path, "/first");
  EXPECT_EQ(first->bundleName, "") << "a name that is no text";
  EXPECT_EQ(first->bundleID, "runner");
  EXPECT_EQ(first->homePath, "/home/first");
  // Missing or unusable fields are not errors: the app is found and its path and home are simply
  // empty. Only an identifier that is not in the list makes the lookup fail.
  auto nohome = getappInfo("nohome", apps);
  ASSERT_TRUE(nohome);
  EXPECT_EQ(nohome->homePath, "");
  EXPECT_EQ(nohome->path, "");
  auto missing = getappInfo("absent", apps);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Did not find test app for 'absent' on device. Is it installed?");
}

TEST_F(RunnerFlowTest, EmptyRunnerBundleIdFailsBeforeTheDeviceIsContacted) {
  StartDevice(kGens[2]);
  // The set-up's discovery handshake may still be logging on its own connection (its close can
  // reach the simulator after the run): only what the run itself asks of the device counts.
  auto asked = [&] {
    return Where(sim().RequestLog(), [](const json& e) { return Text(e, "layer") != "rsd"; }).size();
  };
  // Counted after the set-up, so the comparison at the end covers just the run.
  const size_t before = asked();
  TestConfig c = Config();
  c.TestRunnerBundleId.clear();
  TestRun r = RunTestWithConfig(ql::Background(), c);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "RunTestWithConfig: testConfig.TestRunnerBundleId can not be empty");
  EXPECT_EQ(asked(), before);
}

TEST_F(RunnerFlowTest, RunnerNotInstalledPerGeneration) {
  const std::string missing = "Did not find test app for 'com.facebook.WebDriverAgentRunner.xctrunner' on device. Is it installed?";
  // In the order of kGens. The inner message is the same for all three, and the prefix shows which
  // flow was chosen and at which step it stopped.
  const std::string want[] = {
      "RunXCUIWithBundleIdsXcode11Ctx: cannot create test config: " + missing,
      "RunXUITestWithBundleIdsXcode12Ctx: cannot setup test config: " + missing,
      "runXUITestWithBundleIdsXcode15Ctx: cannot get test app information: " + missing,
  };
  // Gives the installation proxy an app list with one unrelated app, so the service answers
  // normally but the runner is not found.
  const json onlySample = {{"services",
                            {{"com.apple.mobile.installation_proxy",
                              {{"apps", json::array({{{"CFBundleIdentifier", "com.quay.sample"},
                                                      {"Path", "/private/var/containers/Bundle/Application/X/S.app"}}})}}}}}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(kGens[i].name);
    StartDevice(kGens[i], json::object(), onlySample);
    TestRun r = RunUntil(ql::Background(), Config());
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), want[i]);
    EXPECT_TRUE(r.TestSuites.empty());
    EXPECT_TRUE(Events(sim().RequestLog("dtx"), "launch").empty()) << "nothing was launched";
  }
}

// Each generation runs WebDriverAgent until its context is cancelled: the exact calls in order,
// their arguments, one session identifier everywhere, one pid from launch to kill.
TEST_F(RunnerFlowTest, EachGenerationRunsUntilCancelledAndKillsItsRunner) {
  // One list per entry of kGens, compared as a whole, so an extra, missing or reordered call
  // fails. The two older generations launch and kill through the instruments service and show it
  // here. The iOS 17 list has neither call, because the launch goes through the app service;
  // launch and kill are then checked through the logged events.
  const std::vector<std::string> wantCalls[] = {
      {"com.apple.testmanagerd.lockdown|global|_requestChannelWithCode:identifier:",
       "com.apple.testmanagerd.lockdown|global|_requestChannelWithCode:identifier:",
       "com.apple.testmanagerd.lockdown|" + std::string(kIdeChannelName) +
           "|_IDE_initiateSessionWithIdentifier:forClient:atPath:protocolVersion:",
       "com.apple.instruments.remoteserver|global|_requestChannelWithCode:identifier:",
       "com.apple.instruments.remoteserver|com.apple.instruments.server.services.processcontrol|"
       "launchSuspendedProcessWithDevicePath:bundleIdentifier:environment:arguments:options:",
       "com.apple.testmanagerd.lockdown|" + std::string(kIdeChannelName) +
           "|_IDE_initiateControlSessionForTestProcessID:protocolVersion:",
       "com.apple.testmanagerd.lockdown||_IDE_startExecutingTestPlanWithProtocolVersion:",
       "com.apple.instruments.remoteserver|com.apple.instruments.server.services.processcontrol|killPid:"},
      {"com.apple.testmanagerd.lockdown.secure|global|_requestChannelWithCode:identifier:",
       "com.apple.testmanagerd.lockdown.secure|global|_requestChannelWithCode:identifier:",
       "com.apple.testmanagerd.lockdown.secure|" + std::string(kIdeChannelName) +
           "|_IDE_initiateControlSessionWithCapabilities:",
       "com.apple.testmanagerd.lockdown.secure|" + std::string(kIdeChannelName) +
           "|_IDE_initiateSessionWithIdentifier:capabilities:",
       "com.apple.instruments.remoteserver|global|_requestChannelWithCode:identifier:",
       "com.apple.instruments.remoteserver|com.apple.instruments.server.services.processcontrol|"
       "launchSuspendedProcessWithDevicePath:bundleIdentifier:environment:arguments:options:",
       "com.apple.testmanagerd.lockdown.secure|" + std::string(kIdeChannelName) +
           "|_IDE_authorizeTestSessionWithProcessID:",
       "com.apple.testmanagerd.lockdown.secure||_IDE_startExecutingTestPlanWithProtocolVersion:",
       "com.apple.instruments.remoteserver|com.apple.instruments.server.services.processcontrol|killPid:"},
      {"com.apple.dt.testmanagerd.remote|global|_requestChannelWithCode:identifier:",
       "com.apple.dt.testmanagerd.remote|" + std::string(kIdeChannelName) +
           "|_IDE_initiateSessionWithIdentifier:capabilities:",
       "com.apple.dt.testmanagerd.remote|global|_requestChannelWithCode:identifier:",
       "com.apple.dt.testmanagerd.remote|" + std::string(kIdeChannelName) +
           "|_IDE_initiateControlSessionWithCapabilities:",
       "com.apple.dt.testmanagerd.remote|" + std::string(kIdeChannelName) + "|_IDE_authorizeTestSessionWithProcessID:",
       "com.apple.dt.testmanagerd.remote||_IDE_startExecutingTestPlanWithProtocolVersion:"},
  };
  for (size_t i = 0; i < 3; ++i) {
    const Gen& g = kGens[i];
    SCOPED_TRACE(g.name);
    StartDevice(g);
    TestRun r = RunAndCancelWhenReady(Config());
    // Cancelling is a normal way to end a run, so it must not be reported as an error.
    EXPECT_FALSE(r.Err) << r.Err->Message();

    const auto log = sim().RequestLog("dtx");
    EXPECT_EQ(HostCalls(), wantCalls[i]);

    // One session identifier: the session call, the configuration, the launch environment and,
    // below iOS 17, the configuration file's name.
    auto sessions = Events(log, "session");
    // The size is asserted before element 0 is used; the same pattern guards each event list
    // below.
    ASSERT_EQ(sessions.size(), 1u);
    const std::string session = sessions[0]["session_id"];
    EXPECT_TRUE(std::regex_match(session, kLowerUuid)) << session;
    auto ready = Events(log, "runner_ready_reply");
    ASSERT_EQ(ready.size(), 1u);
    const json& config = ready[0]["config"];
    // The configuration may spell the identifier in another letter case, so its text is lowered
    // before the search.
    EXPECT_EQ(Lower(config.dump()).find(session) != std::string::npos, true) << config.dump();
    EXPECT_EQ(config["productModuleName"], "WebDriverAgentRunner");
    EXPECT_EQ(ready[0]["type"], 3);
    EXPECT_EQ(ready[0]["conversation"], 1);
    EXPECT_EQ(ready[0]["expects_reply"], false);

    auto launches = Events(log, "launch");
    ASSERT_EQ(launches.size(), 1u);
    const json& env = launches[0]["env"];
    const std::string bundlePath = std::string(kRunnerPath) + "/PlugIns/WebDriverAgentRunner.xctest";
    EXPECT_EQ(env["XCTestBundlePath"], bundlePath);
    EXPECT_EQ(launches[0]["bundle_id"], kRunner);
    if (g.generation == Generation::kIos17) {
      EXPECT_EQ(launches[0]["via"], "appservice");
      // The value is lowered for this comparison, and the next check shows that it was not already
      // equal, so both the identity and the change of case are covered.
      EXPECT_EQ(Lower(env["XCTestSessionIdentifier"]), session);
      EXPECT_NE(env["XCTestSessionIdentifier"], session) << "upper case through the app service";
      // No configuration file is used on this path. The variable is present but empty, and the
      // runner gets its configuration from the reply checked above.
      EXPECT_EQ(env["XCTestConfigurationFilePath"], "");
      EXPECT_EQ(env["XCTestManagerVariant"], "DDI");
      // The URL is relative to the app here, while the older generations carry the full path of
      // the bundle.
      EXPECT_EQ(config["testBundleURL"]["NS.relative"], "file://PlugIns/WebDriverAgentRunner.xctest")
          << config["testBundleURL"].dump();
    } else {
      EXPECT_EQ(launches[0]["via"], "instruments");
      EXPECT_EQ(env["XCTestSessionIdentifier"], session);
      // For a session "ab12..." the file is
      // "/private/var/mobile/Containers/Data/Application/C0DE/tmp/ab12....xctestconfiguration".
      // The same path must appear in the launch environment and in the simulator's record of the
      // file.
      const std::string file = std::string(kRunnerHome) + "/tmp/" + session + ".xctestconfiguration";
      EXPECT_EQ(env["XCTestConfigurationFilePath"], file);
      auto files = Events(log, "config_file");
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0]["path"], file);
      EXPECT_EQ(files[0]["found"], true);
      EXPECT_EQ(files[0]["format"], "xml");
      EXPECT_EQ(files[0]["archiver"], "NSKeyedArchiver");
      const json& fileConfig = files[0]["config"];
      EXPECT_NE(Lower(fileConfig.dump()).find(session), std::string::npos) << fileConfig.dump();
      EXPECT_EQ(fileConfig["testBundleURL"]["NS.relative"], "file://" + bundlePath) << fileConfig.dump();
      EXPECT_EQ(fileConfig["productModuleName"], "WebDriverAgentRunner");
      EXPECT_EQ(launches[0]["options"], json({{"StartSuspendedKey", 0}, {"ActivateSuspended", 1}}));
      auto launch = Calls("launchSuspendedProcessWithDevicePath:bundleIdentifier:environment:arguments:options:");
      ASSERT_EQ(launch.size(), 1u);
      EXPECT_EQ(launch[0]["args"][0], "/private/");
      EXPECT_EQ(launch[0]["args"][1], kRunner);
      // Only the middle generation passes these two option pairs; the oldest launches with an
      // empty argument list.
      EXPECT_EQ(launch[0]["args"][3], g.generation == Generation::kXcode12
                                          ? json::array({"-NSTreatUnknownArgumentsAsOpen", "NO",
                                                         "-ApplePersistenceIgnoreState", "YES"})
                                          : json::array());
    }
    const int64_t pid = launches[0]["pid"];
    // The pid is the same from launch through authorisation (or the control session) to the kill.
    if (g.generation == Generation::kXcode11) {
      // The oldest generation has no authorise call; it hands the process identifier over when it
      // opens the control session.
      auto control = Events(log, "control_session");
      ASSERT_EQ(control.size(), 1u);
      EXPECT_EQ(control[0]["pid"], pid);
    } else {
      auto auth = Events(log, "authorize");
      ASSERT_EQ(auth.size(), 1u);
      EXPECT_EQ(auth[0]["pid"], pid);
    }
    auto kills = Events(log, "kill");
    ASSERT_EQ(kills.size(), 1u) << "cancelling kills the runner";
    EXPECT_EQ(kills[0]["pid"], pid);
    // The runner was still alive when the kill arrived, so it was the cancellation that ended it.
    EXPECT_EQ(kills[0]["was_running"], true);

    auto start = Calls("_IDE_startExecutingTestPlanWithProtocolVersion:");
    ASSERT_EQ(start.size(), 1u);
    // The protocol version is 25 for the oldest generation and 36 for the other two.
    EXPECT_EQ(start[0]["args"], json::array({g.generation == Generation::kXcode11 ? 25 : 36}));
    EXPECT_EQ(start[0]["expects_reply"], false);
    // This is -1 as an unsigned 32-bit number, the channel whose name is empty in the expected
    // call lists.
    EXPECT_EQ(start[0]["channel"], 0xFFFFFFFFu);
  }
}

TEST_F(RunnerFlowTest, SessionCallArguments) {
  StartDevice(kGens[0]);
  (void)RunAndCancelWhenReady(Config());
  auto init = Calls("_IDE_initiateSessionWithIdentifier:forClient:atPath:protocolVersion:");
  ASSERT_EQ(init.size(), 1u);
  const json& a = init[0]["args"];
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].value("$class", ""), "NSUUID");
  EXPECT_EQ(a[1], "thephonedoesntcarewhatisendhereitseems");
  EXPECT_EQ(a[2], "/Applications/Xcode.app");
  // The session call and the control session below must announce the same protocol version, 25.
  EXPECT_EQ(a[3], 25);
  auto control = Calls("_IDE_initiateControlSessionForTestProcessID:protocolVersion:");
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(control[0]["args"][1], 25);
}

TEST_F(RunnerFlowTest, LongSessionReplyIsCutInTheError) {
  constexpr size_t kBig = 256 << 10;  // far past the cut, small enough for the race detector's pace
  const std::string selector = "_IDE_initiateSessionWithIdentifier:capabilities:";
  // Makes the simulator answer the session call with a text of 262144 x characters, which the host
  // cannot accept as a return value.
  StartDevice(kGens[2], {{"replies", {{selector, {{"$repeat", json::array({"x", kBig})}}}}}});
  auto [ctx, cancel] = ql::WithTimeout(ql::Background(), kBound);
  TestRun run = RunUntil(ctx, Config());
  ASSERT_TRUE(run.Err);
  // The reply is printed in brackets and cut after 512 characters, the opening bracket and 511 x.
  // The size counts both brackets: 262144 + 2 = 262146 bytes.
  EXPECT_EQ(run.Err->Message(), "runXUITestWithBundleIdsXcode15Ctx: cannot initiate a IDE session: " + selector +
                                       " got wrong returnvalue: [" + std::string(511, 'x') + "...(" +
                                       std::to_string(kBig + 2) + " bytes)");
}

TEST_F(RunnerFlowTest, Ios17CapabilitiesAndLaunchOptions) {
  StartDevice(kGens[2]);
  TestConfig c = Config();
  // One key that the flow sets itself and one that is new, to show that Env both overrides and
  // extends the launch environment.
  c.Env = ka::Dict{{"NSUnbufferedIO", ka::Value("NO")}, {"EXTRA", ka::Value("1")}};
  c.Args = {"--port", "8100"};
  (void)RunAndCancelWhenReady(c);
  auto caps = Calls("_IDE_initiateSessionWithIdentifier:capabilities:");
  ASSERT_EQ(caps.size(), 1u);
  const json& dict = caps[0]["args"][1]["capabilities-dictionary"];
  // The size together with the ten names below pins the exact set: a missing name reads as 0 and
  // fails, and an additional one changes the size.
  EXPECT_EQ(dict.size(), 10u) << dict.dump();
  for (const char* k : {"XCTIssue capability", "daemon container sandbox extension", "delayed attachment transfer",
                        "expected failure test capability", "request diagnostics for specific devices",
                        "skipped test capability", "test case run configurations", "test iterations",
                        "test timeout capability", "ubiquitous test identifiers"})
    EXPECT_EQ(dict.value(k, 0), 1) << k;
  auto launches = Events(sim().RequestLog("dtx"), "launch");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0]["env"]["NSUnbufferedIO"], "NO") << "an Env entry replaces the fixed one";
  EXPECT_EQ(launches[0]["env"]["EXTRA"], "1");
  EXPECT_EQ(launches[0]["args"], json::array({"--port", "8100"}));
  // A variable that Env does not mention keeps its fixed value.
  EXPECT_EQ(launches[0]["env"]["DYLD_INSERT_LIBRARIES"], "/Developer/usr/lib/libMainThreadChecker.dylib");
}

// A connection that drops during the run, and a runner that dies before it asks for its channel:
// every generation ends the run with the lost-connection error and kills (or tries to kill) the
// runner.
TEST_F(RunnerFlowTest, LostConnectionEndsTheRunWithItsError) {
  // The daemon object is passed to StartDevice unchanged. The first fault cuts the connection when
  // the test plan is started, the second lets the runner die before that.
  struct Fault {
    std::string name;
    json daemon;
  } faults[] = {
      {"dropped", {{"drop_on", json::array({"_IDE_startExecutingTestPlanWithProtocolVersion:"})}}},
      {"dies early", {{"script", "dies_early"}}},
  };
  for (const auto& f : faults) {
    for (const Gen& g : kGens) {
      SCOPED_TRACE(f.name + " " + g.name);
      StartDevice(g, f.daemon);
      // The steady clock is not affected by changes of the system time, so the measured span
      // cannot jump.
      const auto start = std::chrono::steady_clock::now();
      TestRun r = RunUntil(ql::Background(), Config());
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_TRUE(r.Err);
      EXPECT_EQ(r.Err->Message(), kLostConnection);
      // Stricter than RunUntil, which waits for twice this bound before it complains.
      EXPECT_LT(took, kBound);
      // One kill is expected in both cases, even where the runner is already dead, because the
      // clean-up does not depend on how the run ended.
      EXPECT_EQ(Events(sim().RequestLog("dtx"), "kill").size(), 1u) << "the runner is killed on the way out";
      // Printed for information only; the check above is the one that counts.
      std::printf("[ figure ] %s %s: run ended after %lld ms\n", f.name.c_str(), g.name.c_str(),
                  (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    }
  }
}

TEST_F(RunnerFlowTest, FullScriptFillsTheResults) {
  // The script plays a complete run, so the flow ends by itself and no cancellation is needed.
  StartDevice(kGens[1], {{"script", "full"}});
  TestRun r = RunUntil(ql::Background(), Config());
  EXPECT_FALSE(r.Err) << r.Err->Message();
  ASSERT_FALSE(r.TestSuites.empty());
  bool failed = false;
  for (const auto& s : r.TestSuites)
    for (const auto& tc : s.TestCases) failed |= tc.Status == "failed" || tc.Status == "failure";
  EXPECT_TRUE(failed);
  // The runner is killed after a run that finished normally too, not only after a cancelled or
  // broken one.
  EXPECT_EQ(Events(sim().RequestLog("dtx"), "kill").size(), 1u);
}

}  // namespace
}  // namespace ios::testmanagerd
