// The version switch and the two lockdown flows (Xcode 11 below iOS 14, Xcode 12 below iOS 17):
// the configuration file written into the runner's container, the runner launched through
// instruments process control.
#include <thread>

#include "ios/house_arrest/house_arrest.h"
#include "ios/lockdown.h"
#include "ios/nskeyedarchiver/archiver.h"
#include "ios/testmanagerd/runner.h"
#include "ios/testmanagerd/runner_internal.h"
#include "platform/base/log.h"

namespace ios::testmanagerd {

namespace {

// Slash-separated path cleaning as device paths need it: no empty, "." or ".." elements left
// (".." at the root stays at the root).
std::string cleanPath(std::string_view p) {
  // Whether the path is absolute decides what an excess ".." does: "/../b" becomes "/b", while
  // "a/../../b" becomes "../b" since a relative path may climb above its start.
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size() so that the text after the last slash gets its pass. There find
  // gives npos, j becomes the size, and i then steps one past it, which ends the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      // A ".." removes the name before it but not an earlier "..", which stands for a level
      // already climbed out of a relative path.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      // The views point into p, so nothing is copied until the result is put together below.
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A relative path that cancels out, such as "a/..", leaves no parts and is given as "." rather
  // than as an empty string.
  return out.empty() ? "." : out;
}

// Joins the parts with slashes and cleans the result, so doubled slashes at the seams do no harm:
// "/a/", "PlugIns", "T.xctest" gives "/a//PlugIns/T.xctest" and then "/a/PlugIns/T.xctest".
std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    // An empty part adds no separator. Without this an empty first part would turn a relative path
    // into one that starts at the root.
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // With nothing to join the answer is an empty string, where cleanPath would have returned ".".
  return joined.empty() ? std::string() : cleanPath(joined);
}

// Lets detail::EndRunner, which knows just the processKiller interface, kill through the process
// control connection. It keeps a reference, so the ProcessControl must outlive it.
class ProcessControlKiller final : public processKiller {
 public:
  explicit ProcessControlKiller(instruments::ProcessControl& p) : p_(p) {}
  ql::Status KillProcess(const ql::Context& ctx, uint64_t pid) override { return p_.KillProcess(ctx, pid); }

 private:
  instruments::ProcessControl& p_;
};

// Kills the runner on every way out once it has been launched.
struct RunnerGuard {
  // Held by reference: the killer must be declared before the guard, so that it still exists when
  // the guard's destructor runs.
  processKiller& killer;
  uint64_t pid;
  bool killed = false;
  void Kill() {
    // The flag is set before the kill is tried, so an explicit Kill followed by the destructor
    // ends the runner once, and a kill that failed is not repeated.
    if (!std::exchange(killed, true)) detail::EndRunner(killer, pid);
  }
  ~RunnerGuard() { Kill(); }
};

// Builds the runner's environment. Both flows point the runner to its bundle, configuration file
// and session; the Xcode 12 flow adds the settings in the first block.
ka::Dict lockdownEnv(bool xcode12, std::string_view testBundlePath, std::string_view xctestConfigPath,
                     std::string_view sessionIdentifier, const std::optional<ka::Dict>& wdaenv) {
  ka::Dict env;
  if (xcode12) {
    env.Set("CA_ASSERT_MAIN_THREAD_TRANSACTIONS", ka::Value("0"));
    env.Set("CA_DEBUG_TRANSACTIONS", ka::Value("0"));
    env.Set("DYLD_INSERT_LIBRARIES", ka::Value("/Developer/usr/lib/libMainThreadChecker.dylib"));
    env.Set("MTC_CRASH_ON_REPORT", ka::Value("1"));
    env.Set("NSUnbufferedIO", ka::Value("YES"));
    env.Set("OS_ACTIVITY_DT_MODE", ka::Value("YES"));
    env.Set("SQLITE_ENABLE_THREAD_ASSERTIONS", ka::Value("1"));
  }
  env.Set("XCTestBundlePath", ka::Value(testBundlePath));
  env.Set("XCTestConfigurationFilePath", ka::Value(xctestConfigPath));
  env.Set("XCTestSessionIdentifier", ka::Value(sessionIdentifier));
  // The caller's entries go in after the fixed ones. An absent wdaenv adds nothing.
  if (wdaenv) {
    for (const auto& [k, v] : *wdaenv) {
      env.Set(k, v);
      ql::log::Debugf("adding extra env {}={}", k, ka::ToText(v));
    }
  }
  return env;
}

// Both flows launch with these options. The numbers are made uint64_t explicitly, which fixes the
// integer type that goes into the value.
ka::Dict lockdownOptions() {
  ka::Dict options;
  options.Set("StartSuspendedKey", ka::Value(uint64_t(0)));
  options.Set("ActivateSuspended", ka::Value(uint64_t(1)));
  return options;
}

// Sleeps, or less when ctx ends first.
void SleepCtx(const ql::Context& ctx, std::chrono::milliseconds d) { (void)ctx.Done().WaitFor(d); }

}  // namespace

// Writes the configuration into the runner's container and returns its path together with an equal
// configuration object for the proxies. The caller keeps ownership of houseArrestService and has
// to close it.
ql::Result<configOnDevice> createTestConfigOnDevice(const ql::Context& ctx, afc::Client& houseArrestService,
                                                    const testInfo& info, const ql::Uuid& sessionIdentifier,
                                                    std::string_view xctestConfigFileName,
                                                    const std::optional<std::vector<std::string>>& testsToRun,
                                                    const std::optional<std::vector<std::string>>& testsToSkip,
                                                    bool isXCTest, const ql::SemVer& version) {
  // The same file has two names. For session S and home path /h, house arrest opens
  // tmp/S.xctestconfiguration inside the container, and the runner is told
  // /h/tmp/S.xctestconfiguration.
  const std::string relativePath = joinPath({"tmp", sessionIdentifier.String() + ".xctestconfiguration"});
  const std::string devicePath = joinPath({info.testApp.homePath, relativePath});
  const std::string testBundleURL = joinPath({info.testApp.path, "PlugIns", xctestConfigFileName});
  const std::string module = productModuleName(xctestConfigFileName);
  // Called twice with the same inputs: one configuration is archived into the file, the other is
  // returned. The two must agree, since the runner reads the file while the proxies get the
  // object.
  auto make = [&] {
    return ka::NewXCTestConfiguration(module, sessionIdentifier, info.targetApp.bundleID, info.targetApp.path,
                                      testBundleURL, testsToRun, testsToSkip, isXCTest, version);
  };
  // Archiving comes before the open, so a configuration that cannot be archived leaves no created
  // or truncated file on the device.
  std::string xml = TRY(ka::ArchiveXML(ka::Value(make())));
  afc::File file = TRY(houseArrestService.Open(ctx, relativePath, afc::Mode::WRITE_ONLY_CREATE_TRUNC));
  auto written = file.Write(ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()));
  // The file is closed before the write result is looked at, so a failed write does not leave the
  // handle open. If both fail, the write error is the one returned.
  ql::Status closed = file.Close(ctx);
  if (!written) return ql::Fail(std::move(written).error());
  // A failed close counts as a failed write: the runner must not be started on a configuration
  // that may be incomplete.
  TRY(std::move(closed));
  return configOnDevice{.path = devicePath, .config = make()};
}

// Gathers what a flow needs before the launch: a new session identifier, the app details and the
// configuration file in the runner's container. Any failing step returns its error, and nothing
// has been launched yet.
ql::Result<xcuiTestSetup> setupXcuiTest(const ql::Context& ctx, std::string_view bundleID,
                                        std::string_view testRunnerBundleID, std::string_view xctestConfigFileName,
                                        const DeviceEntry& device,
                                        const std::optional<std::vector<std::string>>& testsToRun,
                                        const std::optional<std::vector<std::string>>& testsToSkip, bool isXCTest,
                                        const ql::SemVer& version) {
  // One identifier ties the run together: it names the file, is part of the configuration, goes
  // into the runner's environment and opens the session with testmanagerd.
  const ql::Uuid sessionIdentifier = TRY(ql::Uuid::NewRandom());
  testInfo info;
  {
    // The block limits the installation proxy to the app lookup, so it is gone before house arrest
    // is opened.
    auto installProxy = TRY(installationproxy::New(ctx, device));
    auto apps = TRY(installProxy.BrowseUserApps(ctx));
    info.testApp = TRY(getappInfo(testRunnerBundleID, apps));
    // A target app is optional. With an empty bundleID targetApp keeps its default fields, and
    // those go into the configuration; a bundleID that is given but cannot be looked up is an
    // error.
    if (!bundleID.empty()) {
      info.targetApp = TRY(getappInfo(bundleID, apps));
      ql::log::Debugf("app info found: {{path:{} bundleName:{} bundleID:{} homePath:{}}}", info.targetApp.path,
                      info.targetApp.bundleName, info.targetApp.bundleID, info.targetApp.homePath);
    }
  }
  // Opened for the test runner's bundle, not the target app's, because the runner is the process
  // that reads the configuration.
  auto houseArrest = TRY(house_arrest::New(ctx, device, testRunnerBundleID));
  ql::log::Debug("creating test config");
  // The result is kept rather than passed through TRY, so that house arrest is closed on failure
  // as well as on success.
  auto written = createTestConfigOnDevice(ctx, houseArrest, info, sessionIdentifier, xctestConfigFileName, testsToRun,
                                          testsToSkip, isXCTest, version);
  (void)houseArrest.Close();
  if (!written) return ql::Fail(std::move(written).error());
  return xcuiTestSetup{.configPath = written->path,
                       .config = std::move(written->config),
                       .info = std::move(info),
                       .sessionIdentifier = sessionIdentifier};
}

namespace {

// The common launch of both flows; xcode12 selects the extra arguments and environment. The result
// is the pid that the later session calls and the kill depend on.
ql::Result<uint64_t> startTestRunner(const ql::Context& ctx, bool xcode12, instruments::ProcessControl& pControl,
                                     std::string_view xctestConfigPath, std::string_view bundleID,
                                     std::string_view sessionIdentifier, std::string_view testBundlePath,
                                     const std::vector<std::string>& wdaargs, const std::optional<ka::Dict>& wdaenv) {
  std::vector<std::string> args;
  // The fixed arguments come ahead of the caller's. With one caller argument the Xcode 12 launch
  // passes five in all and the Xcode 11 launch passes one.
  if (xcode12) args = {"-NSTreatUnknownArgumentsAsOpen", "NO", "-ApplePersistenceIgnoreState", "YES"};
  args.insert(args.end(), wdaargs.begin(), wdaargs.end());
  ka::Dict env = lockdownEnv(xcode12, testBundlePath, xctestConfigPath, sessionIdentifier, wdaenv);
  return pControl.StartProcess(ctx, bundleID, env, args, lockdownOptions());
}

}  // namespace

// The launch without the Xcode 12 arguments and environment settings.
ql::Result<uint64_t> startTestRunner11(const ql::Context& ctx, instruments::ProcessControl& pControl,
                                       std::string_view xctestConfigPath, std::string_view bundleID,
                                       std::string_view sessionIdentifier, std::string_view testBundlePath,
                                       const std::vector<std::string>& wdaargs, const std::optional<ka::Dict>& wdaenv) {
  return startTestRunner(ctx, false, pControl, xctestConfigPath, bundleID, sessionIdentifier, testBundlePath, wdaargs,
                         wdaenv);
}

// The launch with the Xcode 12 arguments and environment settings.
ql::Result<uint64_t> startTestRunner12(const ql::Context& ctx, instruments::ProcessControl& pControl,
                                       std::string_view xctestConfigPath, std::string_view bundleID,
                                       std::string_view sessionIdentifier, std::string_view testBundlePath,
                                       const std::vector<std::string>& wdaargs, const std::optional<ka::Dict>& wdaenv) {
  return startTestRunner(ctx, true, pControl, xctestConfigPath, bundleID, sessionIdentifier, testBundlePath, wdaargs,
                         wdaenv);
}

namespace {

// The wait of both lockdown flows, then the kill.
TestRun WaitAndEnd(const ql::Context& ctx, const TestConfig& config, dtx::Connection& conn1, dtx::Connection& conn2,
                   RunnerGuard& runner) {
  // A lost connection puts its error into the listener here, before Results reads it below. A run
  // that ended by itself or through ctx adds no error at this point.
  switch (detail::WaitForRun(ctx, *config.Listener, conn1, conn2)) {
    case detail::WaitOutcome::kConn2Closed:
      detail::ConnectionLost(*config.Listener, conn2, "conn2 closed", "conn2 closed unexpectedly");
      break;
    case detail::WaitOutcome::kConn1Closed:
      detail::ConnectionLost(*config.Listener, conn1, "conn closed", "conn closed unexpectedly");
      break;
    case detail::WaitOutcome::kEnded:
      break;
  }
  // The runner is killed before the results are collected, not left to the guard's destructor,
  // which would act after Results had already been evaluated. EndRunner has its own deadline, so
  // this works even when ctx has ended.
  runner.Kill();
  return detail::Results(*config.Listener);
}

// Takes the cause by value and moves it into the wrapped error, so callers hand over an error they
// no longer need.
ql::Error Err(ql::Error cause, std::string_view prefix) { return ql::Wrap(std::move(cause), prefix); }

}  // namespace

// Runs the flow below iOS 14. conn1 opens the test session and later carries the driver channel;
// conn2 opens the control session once the runner's pid is known. Failures before the launch just
// return, while later ones also kill the runner through the guard.
TestRun runXCUIWithBundleIdsXcode11Ctx(const ql::Context& ctx, const ql::SemVer& version, const TestConfig& config) {
  using detail::Failed;
  ql::log::Debug("set up xcuitest");
  auto setup = setupXcuiTest(ctx, config.BundleId, config.TestRunnerBundleId, config.XctestConfigName, config.Device,
                             config.TestsToRun, config.TestsToSkip, config.XcTest, version);
  if (!setup) return Failed(Err(std::move(setup).error(), "RunXCUIWithBundleIdsXcode11Ctx: cannot create test config"));
  ql::log::Debug("test session setup ok");

  constexpr std::string_view kConnFail = "RunXCUIWithBundleIdsXcode11Ctx: cannot create a usbmuxd connection to testmanagerd";
  auto conn1 = dtx::NewUsbmuxdConnection(ctx, config.Device, kTestmanagerdLockdown);
  if (!conn1) return Failed(Err(std::move(conn1).error(), kConnFail));
  // Both proxies report to the same listener, so the callbacks of the two connections end up in
  // one set of results.
  dtxproxy proxy1 = newDtxProxyWithConfig(ctx, **conn1, setup->config, config.Listener);
  auto conn2 = dtx::NewUsbmuxdConnection(ctx, config.Device, kTestmanagerdLockdown);
  if (!conn2) return Failed(Err(std::move(conn2).error(), kConnFail));
  ql::log::Debug("connections ready");
  dtxproxy proxy2 = newDtxProxyWithConfig(ctx, **conn2, setup->config, config.Listener);

  // The session is opened before the launch, under the identifier that the runner then receives in
  // its environment.
  if (auto st = proxy1.daemonConnection.initiateSessionWithIdentifier(ctx, 25, setup->sessionIdentifier); !st)
    return Failed(Err(std::move(st).error(), "RunXCUIWithBundleIdsXcode11Ctx: cannot initiate a test session"));

  auto pControl = instruments::NewProcessControl(ctx, config.Device);
  if (!pControl)
    return Failed(Err(std::move(pControl).error(), "RunXCUIWithBundleIdsXcode11Ctx: cannot connect to process control"));

  auto pid = startTestRunner11(ctx, *pControl, setup->configPath, config.TestRunnerBundleId,
                               setup->sessionIdentifier.String(),
                               setup->info.testApp.path + "/PlugIns/" + config.XctestConfigName, config.Args, config.Env);
  if (!pid) return Failed(Err(std::move(pid).error(), "RunXCUIWithBundleIdsXcode11Ctx: cannot start the test runner"));
  ql::log::Debugf("Runner started with pid:{}, waiting for testBundleReady", *pid);
  // The order of these declarations matters. Destruction runs backwards, so the guard kills the
  // runner while the killer and the process control connection it uses still exist.
  ProcessControlKiller killer(*pControl);
  RunnerGuard runner{killer, *pid};

  // The call needs the pid, so it cannot be moved ahead of the launch. From here on a return kills
  // the runner.
  if (auto st = proxy2.daemonConnection.initiateControlSession(ctx, *pid, 25); !st)
    return Failed(Err(std::move(st).error(),
                      "RunXCUIWithBundleIdsXcode11Ctx: cannot initiate a control session with capabilities"));
  ql::log::Debug("control session initiated");

  // The driver channel is awaited on conn1 because the test session was opened there; the Xcode 12
  // flow uses conn2 for the same reason.
  auto driver = (*conn1)->ForChannelRequest(ctx, std::make_shared<proxyDispatcher>(std::string(kBareDispatcherId)));
  ql::log::Debug("start executing testplan");
  // Getting no channel is not returned as an error here. The flow goes on to the wait, where a
  // finished ctx or a closed connection ends it.
  if (driver) {
    XCTestManager_DaemonConnectionInterface driverInterface(*driver);
    if (auto st = driverInterface.startExecutingTestPlanWithProtocolVersion(ctx, 25); !st)
      return Failed(Err(std::move(st).error(), "RunXCUIWithBundleIdsXcode11Ctx: cannot start executing test plan"));
  }
  return WaitAndEnd(ctx, config, **conn1, **conn2, runner);
}

// Runs the flow from iOS 14 up to iOS 17. The roles are the reverse of the older flow: conn1 holds
// the control session, opened before the launch, and conn2 holds the test session and the driver
// channel. The pid is passed to testmanagerd afterwards, in an authorization of its own.
TestRun runXUITestWithBundleIdsXcode12Ctx(const ql::Context& ctx, const ql::SemVer& version, const TestConfig& config) {
  using detail::Failed;
  constexpr std::string_view kConnFail =
      "RunXUITestWithBundleIdsXcode12Ctx: cannot create a usbmuxd connection to testmanagerd";
  auto conn1 = dtx::NewUsbmuxdConnection(ctx, config.Device, kTestmanagerdSecure);
  if (!conn1) return Failed(Err(std::move(conn1).error(), kConnFail));

  auto setup = setupXcuiTest(ctx, config.BundleId, config.TestRunnerBundleId, config.XctestConfigName, config.Device,
                             config.TestsToRun, config.TestsToSkip, config.XcTest, version);
  if (!setup) return Failed(Err(std::move(setup).error(), "RunXUITestWithBundleIdsXcode12Ctx: cannot setup test config"));

  dtxproxy proxy1 = newDtxProxyWithConfig(ctx, **conn1, setup->config, config.Listener);
  auto conn2 = dtx::NewUsbmuxdConnection(ctx, config.Device, kTestmanagerdSecure);
  if (!conn2) return Failed(Err(std::move(conn2).error(), kConnFail));
  ql::log::Debug("connections ready");
  dtxproxy proxy2 = newDtxProxyWithConfig(ctx, **conn2, setup->config, config.Listener);

  // The control session is opened with an empty capability set; the capabilities for the run are
  // named when the test session is opened on conn2.
  auto controlCaps = proxy1.daemonConnection.initiateControlSessionWithCapabilities(ctx, ka::XCTCapabilities{});
  if (!controlCaps)
    return Failed(Err(std::move(controlCaps).error(),
                      "RunXUITestWithBundleIdsXcode12Ctx: cannot initiate a control session with capabilities"));
  ql::log::Debugf("control session capabilities: {}", ql::V(*controlCaps));

  auto sessionCaps = proxy2.daemonConnection.initiateSessionWithIdentifierAndCaps(
      ctx, setup->sessionIdentifier,
      detail::Capabilities({"XCTIssue capability", "skipped test capability", "test timeout capability"}));
  if (!sessionCaps)
    return Failed(Err(std::move(sessionCaps).error(),
                      "RunXUITestWithBundleIdsXcode12Ctx: cannot initiate a session with identifier and capabilities"));
  ql::log::Debugf("session capabilities: {}", ql::V(*sessionCaps));

  auto pControl = instruments::NewProcessControl(ctx, config.Device);
  if (!pControl)
    return Failed(Err(std::move(pControl).error(), "RunXUITestWithBundleIdsXcode12Ctx: cannot connect to process control"));

  auto pid = startTestRunner12(ctx, *pControl, setup->configPath, config.TestRunnerBundleId,
                               setup->sessionIdentifier.String(),
                               setup->info.testApp.path + "/PlugIns/" + config.XctestConfigName, config.Args, config.Env);
  if (!pid) return Failed(Err(std::move(pid).error(), "RunXUITestWithBundleIdsXcode12Ctx: cannot start test runner"));
  ql::log::Debugf("Runner started with pid:{}, waiting for testBundleReady", *pid);
  // As in the older flow, the killer stands between the process control and the guard, so the
  // guard is destroyed first.
  ProcessControlKiller killer(*pControl);
  RunnerGuard runner{killer, *pid};

  auto driver = (*conn2)->ForChannelRequest(ctx, std::make_shared<proxyDispatcher>(std::string(kBareDispatcherId)));
  if (driver) {
    // The authorization waits a second after the driver channel appears, or less if ctx ends.
    SleepCtx(ctx, std::chrono::seconds(1));
    auto authorized = proxy1.daemonConnection.authorizeTestSessionWithProcessID(ctx, *pid);
    // True needs both a call that succeeded and a positive answer. Either kind of failure is just
    // logged, and the flow still tries to start the plan.
    const bool ok = authorized && *authorized;
    ql::log::Debugf("authorizing test session for pid {} successful {}", *pid, ok);
    XCTestManager_DaemonConnectionInterface driverInterface(*driver);
    if (auto st = driverInterface.startExecutingTestPlanWithProtocolVersion(ctx, 36); !st)
      return Failed(Err(std::move(st).error(), "runXUITestWithBundleIdsXcode12Ctx: cannot start executing test plan"));
  }
  return WaitAndEnd(ctx, config, **conn1, **conn2, runner);
}

// The lower bound of each range belongs to the newer flow: 13.7 gives kXcode11, 14.0 and 16.5 give
// kXcode12, 17.0 gives kIos17. The two limits are parsed once, on the first call.
Generation generationFor(const ql::SemVer& version) {
  static const ql::SemVer v14 = *ql::SemVer::Parse("14.0");
  static const ql::SemVer v17 = *ql::SemVer::Parse("17.0");
  if (version < v14) return Generation::kXcode11;
  if (version < v17) return Generation::kXcode12;
  return Generation::kIos17;
}

TestRun RunTestWithConfig(const ql::Context& ctx, const TestConfig& config) {
  // These checks come before any contact with the device. The flows dereference Listener without
  // testing it, so a null one has to stop here.
  if (config.TestRunnerBundleId.empty())
    return detail::Failed(ql::Error("RunTestWithConfig: testConfig.TestRunnerBundleId can not be empty"));
  if (!config.Listener) return detail::Failed(ql::Error("RunTestWithConfig: testConfig.Listener can not be empty"));
  auto version = GetProductVersion(ctx, config.Device);
  if (!version)
    return detail::Failed(ql::Wrap(std::move(version).error(), "RunXCUIWithBundleIdsCtx: cannot determine iOS version"));
  switch (generationFor(*version)) {
    case Generation::kXcode11:
      ql::log::Debugf("iOS version: {} detected, running with ios11 support", version->String());
      return runXCUIWithBundleIdsXcode11Ctx(ctx, *version, config);
    case Generation::kXcode12:
      ql::log::Debugf("iOS version: {} detected, running with ios14 support", version->String());
      return runXUITestWithBundleIdsXcode12Ctx(ctx, *version, config);
    case Generation::kIos17:
      // Leaves the switch for the iOS 17 flow at the end, so the function has a return on every
      // path.
      break;
  }
  ql::log::Debugf("iOS version: {} detected, running with ios17 support", version->String());
  return runXUITestWithBundleIdsXcode15Ctx(ctx, *version, config);
}

}  // namespace ios::testmanagerd
