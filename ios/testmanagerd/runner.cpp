// The pieces the three flows share, and the iOS 17 flow.
#include "ios/testmanagerd/runner.h"

#include <array>
#include <thread>

#include "ios/error_text.h"
#include "ios/nskeyedarchiver/archiver.h"
#include "ios/testmanagerd/runner_internal.h"
#include "platform/base/format.h"
#include "platform/base/log.h"

namespace ios::testmanagerd {

namespace {

// Wraps the payload in one list value, so a reply with several values, or with none, still prints
// as a single text.
std::string PayloadText(const dtx::Message& m) { return ka::ToText(ka::Value(ka::List(m.Payload))); }

// "got wrong returnvalue" when the reply has no first value of the wanted kind.
template <typename T, typename Get>
ql::Result<T> FirstValue(const dtx::Message& reply, std::string_view what, Get get) {
  // The emptiness check has to come first, as front() on an empty payload is undefined. Only the
  // first value is looked at. The getter hands back a pointer, null when the value is of another
  // kind, and the value is copied out so that the result doesn't depend on the reply staying
  // alive.
  if (!reply.Payload.empty()) {
    if (const T* v = get(reply.Payload.front())) return *v;
  }
  // The reply is printed in the error so that an unexpected kind can be recognised from the
  // message alone; CutForError is applied because a payload can be long.
  return ql::Fail(ql::Errorf("{} got wrong returnvalue: {}", what, CutForError(PayloadText(reply))));
}

}  // namespace

// ---------------------------------------------------------------- session calls

ql::Result<uint64_t> XCTestManager_DaemonConnectionInterface::initiateSessionWithIdentifier(
    const ql::Context& ctx, uint64_t protocolVersion, const ql::Uuid& sessionIdentifier) {
  ql::log::Debug("Launching init test Session", {{"channel_id", kIdeChannelName}});
  // The arguments are matched to the selector by position: session identifier, client name, path,
  // protocol version. Reordering them changes the meaning of the call without any compile error.
  auto reply = IDEDaemonProxy->MethodCall(ctx, "_IDE_initiateSessionWithIdentifier:forClient:atPath:protocolVersion:",
                                          {ka::Value(ka::NewNSUUID(sessionIdentifier)),
                                           ka::Value("thephonedoesntcarewhatisendhereitseems"),
                                           ka::Value("/Applications/Xcode.app"), ka::Value(protocolVersion)});
  // A failed call is logged here and its error is passed on as it came; a reply that arrives but
  // holds the wrong kind of value fails later, in FirstValue.
  if (!reply) {
    ql::log::Errorf("initiateSessionWithIdentifier failed: {}", reply.error().Message());
    return ql::Fail(std::move(reply).error());
  }
  ql::log::Debug("init test session reply", {{"channel_id", kIdeChannelName}, {"reply", reply->String()}});
  return FirstValue<uint64_t>(*reply, "initiateSessionWithIdentifier", [](const ka::Value& v) { return v.AsUint64(); });
}

// Offers our capabilities for the session and returns the set the daemon answers with. Nothing is
// compared here: a caller that depends on one capability has to look for it in the result.
ql::Result<ka::XCTCapabilities> XCTestManager_DaemonConnectionInterface::initiateSessionWithIdentifierAndCaps(
    const ql::Context& ctx, const ql::Uuid& sessionIdentifier, const ka::XCTCapabilities& capabilities) {
  auto reply = IDEDaemonProxy->MethodCall(ctx, "_IDE_initiateSessionWithIdentifier:capabilities:",
                                          {ka::Value(ka::NewNSUUID(sessionIdentifier)), ka::Value(capabilities)});
  if (!reply) {
    ql::log::Errorf("initiateSessionWithIdentifierAndCaps failed: {}", reply.error().Message());
    return ql::Fail(std::move(reply).error());
  }
  ql::log::Debug("_IDE_initiateSessionWithIdentifier:capabilities: reply",
                 {{"channel_id", kIdeChannelName}, {"reply", reply->String()}});
  return FirstValue<ka::XCTCapabilities>(*reply, "_IDE_initiateSessionWithIdentifier:capabilities:",
                                         [](const ka::Value& v) { return v.As<ka::XCTCapabilities>(); });
}

// The control-session counterpart of the call above: it takes no session identifier, only
// capabilities. In the iOS 17 flow it goes over the second connection and comes before the
// authorization of the runner's pid.
ql::Result<ka::XCTCapabilities> XCTestManager_DaemonConnectionInterface::initiateControlSessionWithCapabilities(
    const ql::Context& ctx, const ka::XCTCapabilities& capabilities) {
  auto reply =
      IDEDaemonProxy->MethodCall(ctx, "_IDE_initiateControlSessionWithCapabilities:", {ka::Value(capabilities)});
  if (!reply) {
    ql::log::Errorf("initiateControlSessionWithCapabilities failed: {}", reply.error().Message());
    return ql::Fail(std::move(reply).error());
  }
  ql::log::Debug("_IDE_initiateControlSessionWithCapabilities reply",
                 {{"channel_id", kIdeChannelName}, {"reply", reply->String()}});
  return FirstValue<ka::XCTCapabilities>(*reply, "_IDE_initiateControlSessionWithCapabilities",
                                         [](const ka::Value& v) { return v.As<ka::XCTCapabilities>(); });
}

// The Result tells whether the call worked and the bool inside it is the daemon's answer. An
// answer of false is therefore still a successful Result, and a caller testing only the Result
// doesn't see it.
ql::Result<bool> XCTestManager_DaemonConnectionInterface::authorizeTestSessionWithProcessID(const ql::Context& ctx,
                                                                                           uint64_t pid) {
  auto reply = IDEDaemonProxy->MethodCall(ctx, "_IDE_authorizeTestSessionWithProcessID:", {ka::Value(pid)});
  if (!reply) {
    ql::log::Errorf("authorizeTestSessionWithProcessID failed: {}, err:{}", pid, reply.error().Message());
    return ql::Fail(std::move(reply).error());
  }
  ql::log::Debug("_IDE_authorizeTestSessionWithProcessID: reply",
                 {{"channel_id", kIdeChannelName}, {"reply", reply->String()}});
  return FirstValue<bool>(*reply, "_IDE_authorizeTestSessionWithProcessID:",
                          [](const ka::Value& v) { return v.AsBool(); });
}

ql::Status XCTestManager_DaemonConnectionInterface::initiateControlSession(const ql::Context& ctx, uint64_t pid,
                                                                          uint64_t protocolVersion) {
  // TRY leaves with the call's error if it fails. The reply itself is dropped, so success means
  // only that the daemon answered, whatever the payload holds.
  TRY(IDEDaemonProxy->MethodCall(ctx, "_IDE_initiateControlSessionForTestProcessID:protocolVersion:",
                                 {ka::Value(pid), ka::Value(protocolVersion)}));
  return {};
}

ql::Status XCTestManager_DaemonConnectionInterface::startExecutingTestPlanWithProtocolVersion(
    const ql::Context& ctx, uint64_t protocolVersion) {
  // The status covers the sending alone. Whether the plan really runs shows up later, through the
  // events that reach the listener or through a connection closing.
  return IDEDaemonProxy->MethodCallAsync(ctx, "_IDE_startExecutingTestPlanWithProtocolVersion:",
                                         {ka::Value(protocolVersion)});
}

// ---------------------------------------------------------------- IDE proxy and shared pieces

dtx::MethodWithResponse testRunnerReadyWithCapabilitiesConfig(ka::XCTestConfiguration testConfig) {
  // The function owns its configuration, so it can outlive the caller's copy. It builds a new
  // value from that copy on each call and ignores the message, so a repeated runner-ready call
  // gets the same answer.
  return [testConfig = std::move(testConfig)](const dtx::Message&) -> ql::Result<ka::Value> {
    return ka::Value(testConfig);
  };
}

dtxproxy newDtxProxyWithConfig(const ql::Context& ctx, dtx::Connection& dtxConnection,
                               const ka::XCTestConfiguration& testConfig, std::shared_ptr<TestListener> testListener) {
  // One queue with two holders: the dispatcher gets it here and the returned ideInterface keeps it
  // too.
  auto queue = std::make_shared<MessageQueue>();
  auto dispatcher = std::make_shared<proxyDispatcher>(queue, testRunnerReadyWithCapabilitiesConfig(testConfig),
                                                      &dtxConnection, std::string(), std::move(testListener));
  // The dispatcher goes in together with the channel request, so there is no moment at which the
  // channel exists but has nobody to handle its messages.
  auto channel = dtxConnection.RequestChannelIdentifier(ctx, kIdeChannelName, dispatcher);
  // The same channel is stored three times, so session calls can be made through any of the
  // holders. The connection is held as a plain pointer and not owned: it must outlive the returned
  // proxy.
  return dtxproxy{
      .ideInterface = {channel, queue, testConfig},
      .daemonConnection = XCTestManager_DaemonConnectionInterface(channel),
      .IDEDaemonProxy = channel,
      .dtxConnection = &dtxConnection,
      .dispatcher = dispatcher,
  };
}

// The bundle identifier must match exactly, and the search stops at the first hit. An app that
// isn't in the list gives an error, not an empty appInfo.
ql::Result<appInfo> getappInfo(std::string_view bundleID, const std::vector<installationproxy::AppInfo>& apps) {
  for (const auto& app : apps) {
    if (app.CFBundleIdentifier() != bundleID) continue;
    appInfo info{.path = app.Path(), .bundleName = app.CFBundleName(), .bundleID = app.CFBundleIdentifier(), .homePath = ""};
    const ql::plist::Dict env = app.EnvironmentVariables();
    // HOME may be absent or not a string; homePath then stays empty and the lookup still succeeds.
    if (const ql::plist::Value* home = env.Find("HOME"); home && home->AsString()) info.homePath = *home->AsString();
    return info;
  }
  return ql::Fail(ql::Errorf("Did not find test app for '{}' on device. Is it installed?", bundleID));
}

// Gives the module name for a configuration name: "WebDriverAgentRunner.xctest" becomes
// "WebDriverAgentRunner". A name without ".xctest" comes back unchanged.
std::string productModuleName(std::string_view xctestConfigName) {
  std::string out(xctestConfigName);
  // The 7 is the length of ".xctest" and must change with it. The search restarts at the front
  // after each removal, so a match formed by joining the two sides goes as well: "a.xc.xctesttest"
  // becomes "a.xctest" and then "a". Each round shortens the text, so the loop ends.
  for (size_t at; (at = out.find(".xctest")) != std::string::npos;) out.erase(at, 7);
  return out;
}

ka::XCTestConfiguration createTestConfig(const TestConfig& config, const testInfo& info,
                                         const ql::Uuid& sessionIdentifier, const ql::SemVer& version) {
  // The module name loses the ".xctest" ending while the bundle path keeps it, as in
  // "PlugIns/WebDriverAgentRunner.xctest". That path is relative, unlike the one put into the
  // environment. Without a BundleId the target's identifier and path are passed on empty.
  return ka::NewXCTestConfiguration(productModuleName(config.XctestConfigName), sessionIdentifier,
                                    info.targetApp.bundleID, info.targetApp.path, "PlugIns/" + config.XctestConfigName,
                                    config.TestsToRun, config.TestsToSkip, config.XcTest, version);
}

// Converts one environment value, keeping strings, booleans and numbers as such. The first kind
// that matches decides.
xpc::Value toXpc(const ka::Value& v) {
  if (const std::string* s = v.AsString()) return xpc::Value(*s);
  if (const bool* b = v.AsBool()) return xpc::Value(*b);
  if (const int64_t* i = v.AsInt64()) return xpc::Value(*i);
  // 32-bit integers are widened to 64 bits and so travel like the ones above; the sign is kept.
  if (const int32_t* i = v.AsInt32()) return xpc::Value(int64_t(*i));
  if (const uint64_t* u = v.AsUint64()) return xpc::Value(*u);
  if (const double* d = v.AsFloat64()) return xpc::Value(*d);
  // Any other kind, such as a list, is sent as its text form, so the conversion never fails.
  return xpc::Value(ka::ToText(v));
}

xpc::Dict testRunner17Env(std::string_view sessionIdentifier, std::string_view testBundlePath,
                          const std::optional<ka::Dict>& testEnv, bool isXCTest) {
  std::string insert = "/Developer/usr/lib/libMainThreadChecker.dylib";
  // The library list is separated by colons, hence the leading colon. An XCTest run gets two
  // libraries inserted, any other run only the first.
  if (isXCTest) insert += ":/System/Developer/usr/lib/libXCTestBundleInject.dylib";
  xpc::Dict env{
      {"CA_ASSERT_MAIN_THREAD_TRANSACTIONS", xpc::Value("0")},
      {"CA_DEBUG_TRANSACTIONS", xpc::Value("0")},
      {"DYLD_INSERT_LIBRARIES", xpc::Value(insert)},
      {"DYLD_FRAMEWORK_PATH", xpc::Value("/System/Developer/Library/Frameworks")},
      {"DYLD_LIBRARY_PATH", xpc::Value("/System/Developer/usr/lib")},
      {"MTC_CRASH_ON_REPORT", xpc::Value("1")},
      {"NSUnbufferedIO", xpc::Value("YES")},
      {"OS_ACTIVITY_DT_MODE", xpc::Value("YES")},
      {"SQLITE_ENABLE_THREAD_ASSERTIONS", xpc::Value("1")},
      {"XCTestBundlePath", xpc::Value(testBundlePath)},
      {"XCTestConfigurationFilePath", xpc::Value("")},
      {"XCTestManagerVariant", xpc::Value("DDI")},
      {"XCTestSessionIdentifier", xpc::Value(sessionIdentifier)},
  };
  // The caller's entries go in after the fixed ones, because they are meant to win over them. A
  // caller that sets DYLD_INSERT_LIBRARIES replaces the whole list built above and has to repeat
  // the entries it still wants. Replacing XCTestSessionIdentifier would break the match with the
  // session opened at the daemon.
  if (testEnv) {
    for (const auto& [k, v] : *testEnv) {
      env.Set(k, toXpc(v));
      ql::log::Debugf("adding extra env {}={}", k, ka::ToText(v));
    }
  }
  return env;
}

// An XCTest run is launched with no extra options. The values are unsigned integers, 1 and 0, not
// booleans.
ql::plist::Dict testRunner17Options(bool isXCTest) {
  if (isXCTest) return {};
  return ql::plist::Dict{{"ActivateSuspended", ql::plist::Value(uint64_t(1))},
                         {"StartSuspendedKey", ql::plist::Value(uint64_t(0))},
                         {"__ActivateSuspended", ql::plist::Value(uint64_t(1))}};
}

ql::Result<appservice::LaunchedAppWithStdIo> startTestRunner17(const ql::Context& ctx,
                                                               appservice::Connection& appserviceConn,
                                                               std::string_view bundleID,
                                                               std::string_view sessionIdentifier,
                                                               std::string_view testBundlePath,
                                                               const std::optional<ka::Dict>& testEnv, bool isXCTest,
                                                               const std::vector<std::string>& testArgs) {
  xpc::Array args;
  // The order of the arguments is kept, as the runner reads them by position like any command
  // line.
  for (const auto& a : testArgs) args.push_back(xpc::Value(a));
  xpc::Dict env = testRunner17Env(sessionIdentifier, testBundlePath, testEnv, isXCTest);
  return appserviceConn.LaunchAppWithStdIo(ctx, bundleID, args, env, testRunner17Options(isXCTest), true);
}

ql::Status killTestRunner(const ql::Context& ctx, processKiller& killer, uint64_t pid) {
  ql::log::Infof("Killing test runner with pid {} ...", pid);
  // A failed kill returns here with its error, so the success line below is logged only for a kill
  // that worked.
  TRY(killer.KillProcess(ctx, pid));
  ql::log::Info("Test runner killed with success");
  return {};
}

namespace detail {

// Builds the dictionary form of a capability list: each name becomes a key with the unsigned value
// 1. An empty list gives an empty set.
ka::XCTCapabilities Capabilities(std::initializer_list<std::string_view> names) {
  ka::XCTCapabilities caps;
  for (std::string_view n : names) caps.CapabilitiesDictionary.Set(std::string(n), ka::Value(uint64_t(1)));
  return caps;
}

void EndRunner(processKiller& killer, uint64_t pid) {
  // The run's own context may have ended: the kill gets a deadline of its own.
  auto [ctx, cancel] = ql::WithTimeout(ql::Background(), dtx::kMethodCallTimeout);
  // A failed kill is taken to mean that the process has already gone. It is logged and not
  // returned, which lets a destructor call this function.
  if (!killTestRunner(ctx, killer, pid)) ql::log::Infof("Nothing to kill, process with pid {} is already dead", pid);
  cancel();
}

WaitOutcome WaitForRun(const ql::Context& ctx, TestListener& listener, dtx::Connection& conn1,
                       dtx::Connection& conn2) {
  // The case numbers below are positions in this list: 0 is the context, 1 the listener, 2 conn2
  // and 3 conn1. Adding or moving an entry means renumbering the cases.
  const size_t which = ql::WaitAny({ctx.Done(), listener.Done(), conn2.Closed(), conn1.Closed()});
  switch (which) {
    case 2:
      return WaitOutcome::kConn2Closed;
    case 3:
      return WaitOutcome::kConn1Closed;
    // Positions 0 and 1 share one outcome: a cancelled context and a finished listener both lead
    // to the results being read from the listener.
    default:
      return WaitOutcome::kEnded;
  }
}

// Ends the run when a connection closes before the listener is done. The connection's own error
// goes to the log only; the caller of the run sees the fixed kLostConnection text.
void ConnectionLost(TestListener& listener, dtx::Connection& conn, std::string_view name,
                    std::string_view unexpectedText) {
  ql::log::Debug(name);
  std::optional<ql::Error> err = conn.Err();
  // An ordinary close isn't logged as an error. A closed connection that has no error recorded
  // counts as unexpected too, and is logged with an empty text.
  if (!err || !ql::Is(*err, dtx::ErrConnectionClosed())) {
    std::string text = err ? err->Message() : std::string();
    ql::log::Error(unexpectedText, {{"error", text}});
  }
  listener.FinishWithError(ql::Error(std::string(kLostConnection)));
}

TestRun Failed(ql::Error err) { return TestRun{.TestSuites = {}, .Err = std::move(err)}; }

// Takes what the listener holds at this moment. After a cancelled run that can be just a part of
// the suites, and Err is set only if the listener recorded an error.
TestRun Results(TestListener& listener) {
  ql::log::Debug("Done running test");
  return TestRun{.TestSuites = listener.TestSuites(), .Err = listener.Err()};
}

}  // namespace detail

// ---------------------------------------------------------------- iOS 17 flow

namespace {

// Lets the shared kill code work over the app service. It only borrows the connection, which must
// stay open until the last kill; the pid is converted to the signed type that the app service
// takes.
class AppServiceKiller final : public processKiller {
 public:
  explicit AppServiceKiller(appservice::Connection& c) : c_(c) {}
  ql::Status KillProcess(const ql::Context& ctx, uint64_t pid) override { return c_.KillProcess(ctx, int64_t(pid)); }

 private:
  appservice::Connection& c_;
};

// The launched runner: copies its output into the listener's log until the stdio stream ends, and
// on every way out kills the runner, closes the stream (which ends the copying) and waits for the
// copier.
class LaunchedRunner {
 public:
  // The app and the killer are borrowed and must outlive this object, while the copying thread
  // holds its own share of the listener. The thread starts inside the constructor, so output is
  // read from the first moment on.
  LaunchedRunner(appservice::LaunchedAppWithStdIo& app, processKiller& killer, std::shared_ptr<TestListener> listener)
      : app_(app), killer_(killer), pid_(uint64_t(app.Pid)), copier_([&app, listener = std::move(listener)] {
          std::array<uint8_t, 4096> buf;
          for (;;) {
            auto n = app.Read(buf);
            if (!n) {
              // Both of these errors are normal ends: the stream ran out, or the destructor closed
              // it under a waiting read. Anything else is worth a warning, but it ends the copying
              // just the same.
              if (!ql::Is(n.error(), ql::ErrEndOfStream()) && !ql::Is(n.error(), ql::ErrClosed()))
                ql::log::Warn("copying stdout failed", {{"error", n.error().Message()}});
              return;
            }
            // Passes on exactly the n bytes read, as the buffer has no terminator. A chunk can end
            // in the middle of a line, so the listener may get one line in two calls. This runs on
            // the copying thread, while dispatchers call the same listener from the connections'
            // reader tasks.
            listener->LogMessage(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
          }
        }) {}
  ~LaunchedRunner() {
    Kill();
    (void)app_.Close();
    // The join can't be left out, since destroying a joinable std::thread terminates the program.
    // It has to follow the close, or a read still waiting for output would hold it up.
    copier_.join();
  }
  void Kill() {
    // exchange sets the flag and returns its old value, so only the first call kills. The flow can
    // kill early and leave the destructor to call this again without effect. The flag is set
    // before the attempt, so a failed kill isn't repeated. It isn't atomic: call this from the
    // owning thread only.
    if (!std::exchange(killed_, true)) detail::EndRunner(killer_, pid_);
  }
  uint64_t Pid() const { return pid_; }

 private:
  appservice::LaunchedAppWithStdIo& app_;
  processKiller& killer_;
  const uint64_t pid_;
  bool killed_ = false;
  // Declared last because members are initialized in declaration order: the thread starts once the
  // other members are set.
  std::thread copier_;
};

constexpr std::string_view k15 = "runXUITestWithBundleIdsXcode15Ctx";

// Puts the flow's name in front of the failing step, for example
// "runXUITestWithBundleIdsXcode15Ctx: cannot browse user apps", and wraps that around the cause.
ql::Error Err15(ql::Error cause, std::string_view what) { return ql::Wrap(std::move(cause), fmt::format("{}: {}", k15, what)); }

}  // namespace

// conn1 carries the IDE session and later the driver channel; conn2 carries the control session.
// The IDE session is opened before the launch, while the authorization needs the pid and so can
// only follow it. config.Listener must not be null, as it is dereferenced below.
TestRun runXUITestWithBundleIdsXcode15Ctx(const ql::Context& ctx, const ql::SemVer& version, const TestConfig& config) {
  using detail::Failed;
  // Declared in opening order, so they close last opened first (stdio, app service, installation
  // proxy, conn2, conn1).
  auto conn1 = dtx::NewTunnelConnection(ctx, config.Device, kTestmanagerdRemote);
  if (!conn1) return Failed(Err15(std::move(conn1).error(), "cannot create a tunnel connection to testmanagerd"));
  auto conn2 = dtx::NewTunnelConnection(ctx, config.Device, kTestmanagerdRemote);
  if (!conn2) return Failed(Err15(std::move(conn2).error(), "cannot create a tunnel connection to testmanagerd"));

  auto installProxy = installationproxy::New(ctx, config.Device);
  if (!installProxy) return Failed(Err15(std::move(installProxy).error(), "cannot connect to installation proxy"));
  // The list is fetched once and serves both lookups below, the runner's and the target's.
  auto apps = installProxy->BrowseUserApps(ctx);
  if (!apps) return Failed(Err15(std::move(apps).error(), "cannot browse user apps"));

  testInfo info;
  auto testApp = getappInfo(config.TestRunnerBundleId, *apps);
  if (!testApp) return Failed(Err15(std::move(testApp).error(), "cannot get test app information"));
  info.testApp = std::move(*testApp);
  // The app under test is optional: without a BundleId targetApp stays empty. A BundleId that is
  // given but not found ends the run before anything is launched.
  if (!config.BundleId.empty()) {
    auto target = getappInfo(config.BundleId, *apps);
    if (!target) return Failed(Err15(std::move(target).error(), "cannot get app information"));
    info.targetApp = std::move(*target);
  }

  // This one identifier goes into the test configuration, the session call and the runner's
  // environment. The three must agree, or the launched runner can't be matched to the session
  // opened here.
  auto sessionIdentifier = ql::Uuid::NewRandom();
  if (!sessionIdentifier) return Failed(std::move(sessionIdentifier).error());
  const ka::XCTestConfiguration testConfig = createTestConfig(config, info, *sessionIdentifier, version);

  // Both proxies get the same configuration and the same listener, so events and the runner-ready
  // call are handled alike on whichever connection they arrive.
  dtxproxy proxy1 = newDtxProxyWithConfig(ctx, **conn1, testConfig, config.Listener);
  auto caps = proxy1.daemonConnection.initiateSessionWithIdentifierAndCaps(
      ctx, *sessionIdentifier,
      detail::Capabilities({"XCTIssue capability", "daemon container sandbox extension", "delayed attachment transfer",
                            "expected failure test capability", "request diagnostics for specific devices",
                            "skipped test capability", "test case run configurations", "test iterations",
                            "test timeout capability", "ubiquitous test identifiers"}));
  if (!caps) return Failed(Err15(std::move(caps).error(), "cannot initiate a IDE session"));
  ql::log::Info("got capabilities", {{"receivedCaps", ql::V(*caps)}});

  auto appService = appservice::New(ctx, config.Device);
  if (!appService) return Failed(Err15(std::move(appService).error(), "cannot connect to app service"));
  // Declared before the launched app and its runner, so it is destroyed after them: the kill in
  // the runner's destructor still needs an open app service.
  struct CloseAppService {
    appservice::Connection& c;
    ~CloseAppService() { (void)c.Close(); }
  } closeAppService{*appService};

  // The bundle path here is the runner app's path on the device plus "/PlugIns/" and the
  // configuration name, whereas the configuration itself holds only the relative part.
  auto launched = startTestRunner17(ctx, *appService, config.TestRunnerBundleId, sessionIdentifier->UpperString(),
                                    info.testApp.path + "/PlugIns/" + config.XctestConfigName, config.Env,
                                    config.XcTest, config.Args);
  if (!launched) return Failed(Err15(std::move(launched).error(), "cannot start test runner"));
  // Must come before the runner, which keeps a reference to it and uses it in its destructor.
  AppServiceKiller killer(*appService);
  // From here on each return kills the process, so nothing that can fail belongs between the
  // launch check and this line.
  LaunchedRunner runner(*launched, killer, config.Listener);
  const uint64_t pid = runner.Pid();

  dtxproxy proxy2 = newDtxProxyWithConfig(ctx, **conn2, testConfig, config.Listener);
  auto controlCaps = proxy2.daemonConnection.initiateControlSessionWithCapabilities(ctx, ka::XCTCapabilities{});
  if (!controlCaps)
    return Failed(Err15(std::move(controlCaps).error(), "cannot initiate a control session with capabilities"));
  ql::log::Info("got capabilities", {{"caps", ql::V(*controlCaps)}});

  auto authorized = proxy2.daemonConnection.authorizeTestSessionWithProcessID(ctx, pid);
  if (!authorized) return Failed(Err15(std::move(authorized).error(), "cannot authorize test session"));
  ql::log::Info("authorized", {{"authorized", *authorized}});

  // Ends also when ctx ends or conn1 closes (a runner that died early): the wait below then tells why.
  auto driver = (*conn1)->ForChannelRequest(ctx, std::make_shared<proxyDispatcher>(std::string(kDriverChannelName17)));
  // Without a driver channel no plan is started and no error is returned at this point. The wait
  // below returns at once if the context has ended or conn1 has closed, and that decides the
  // result.
  if (driver) {
    // The daemon interface class is reused here for its call wrapper, but on the driver channel,
    // so the start call goes to the peer of that channel and not to the IDE channel.
    XCTestManager_DaemonConnectionInterface driverInterface(*driver);
    if (auto st = driverInterface.startExecutingTestPlanWithProtocolVersion(ctx, 36); !st)
      return Failed(Err15(std::move(st).error(), "cannot start executing test plan"));
  }

  // Both lost-connection cases finish the listener with the same error, so only the log tells
  // which connection it was.
  switch (detail::WaitForRun(ctx, *config.Listener, **conn1, **conn2)) {
    case detail::WaitOutcome::kConn2Closed:
      detail::ConnectionLost(*config.Listener, **conn2, "conn2 closed", "conn2 closed unexpectedly");
      break;
    case detail::WaitOutcome::kConn1Closed:
      detail::ConnectionLost(*config.Listener, **conn1, "conn1 closed", "conn1 closed unexpectedly");
      break;
    case detail::WaitOutcome::kEnded:
      break;
  }
  // Killing here ends the runner before the results are read. The destructor then has only the
  // stream to close and the copying thread to join.
  runner.Kill();
  return detail::Results(*config.Listener);
}

}  // namespace ios::testmanagerd
