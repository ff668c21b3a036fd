// The test runner: starts an XCUITest runner app (WebDriverAgent) on a device through the test
// daemon, follows the run through the listener and ends it again. RunTestWithConfig picks the flow
// by the device's iOS version: the Xcode 11 flow below 14.0, the Xcode 12 flow below 17.0 (both
// over lockdown, the runner launched through instruments process control), the iOS 17 flow from
// 17.0 on (through the tunnel, the runner launched through the CoreDevice app service).
//
// Every flow owns what it opens and closes it on every way out, last opened first closed; once the
// runner is launched, every way out kills it again (with a context of its own, so a cancelled run
// still kills its runner).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ios/afc/afc.h"
#include "ios/appservice/appservice.h"
#include "ios/device_entry.h"
#include "ios/dtx_codec/connection.h"
#include "ios/installationproxy/installationproxy.h"
#include "ios/instruments/instruments.h"
#include "ios/nskeyedarchiver/classes.h"
#include "ios/testmanagerd/proxy_dispatcher.h"
#include "ios/testmanagerd/test_listener.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/semver/semver.h"
#include "platform/uuid/uuid.h"

namespace ios::testmanagerd {

namespace ka = ios::nskeyedarchiver;

inline constexpr std::string_view kIdeChannelName =
    "dtxproxy:XCTestManager_IDEInterface:XCTestManager_DaemonConnectionInterface";
inline constexpr std::string_view kDriverChannelName17 = "dtxproxy:XCTestDriverInterface:XCTestManager_IDEInterface";
inline constexpr std::string_view kBareDispatcherId = "emty";
inline constexpr std::string_view kTestmanagerdLockdown = "com.apple.testmanagerd.lockdown";
inline constexpr std::string_view kTestmanagerdSecure = "com.apple.testmanagerd.lockdown.secure";
inline constexpr std::string_view kTestmanagerdRemote = "com.apple.dt.testmanagerd.remote";
inline constexpr std::string_view kLostConnection = "lost connection to testmanagerd. the test-runner may have been killed";

// What the caller hands the runner.
struct TestConfig {
  std::string BundleId;            // the app under test; may be empty
  std::string TestRunnerBundleId;  // required
  std::string XctestConfigName;    // e.g. "WebDriverAgentRunner.xctest"
  std::optional<ka::Dict> Env;     // set over the fixed environment
  std::vector<std::string> Args;
  std::optional<std::vector<std::string>> TestsToRun;
  std::optional<std::vector<std::string>> TestsToSkip;
  bool XcTest = false;
  DeviceEntry Device;
  std::shared_ptr<TestListener> Listener;  // required
};

// The end of a run: the listener's suites and its error (none when nothing recorded one). A flow
// that fails before the wait gives no suites and its error.
struct TestRun {
  std::vector<TestSuite> TestSuites;
  std::optional<ql::Error> Err;
};

struct appInfo {
  std::string path;
  std::string bundleName;
  std::string bundleID;
  std::string homePath;
};

struct testInfo {
  appInfo testApp;
  appInfo targetApp;  // empty without BundleId
};

// Kills the runner: the app service (signal 9) or instruments process control ("killPid:").
class processKiller {
 public:
  virtual ~processKiller() = default;
  virtual ql::Status KillProcess(const ql::Context& ctx, uint64_t pid) = 0;
};

// The session calls of the test daemon, as method calls on one channel.
class XCTestManager_DaemonConnectionInterface {
 public:
  explicit XCTestManager_DaemonConnectionInterface(std::shared_ptr<dtx::Channel> channel)
      : IDEDaemonProxy(std::move(channel)) {}

  ql::Result<uint64_t> initiateSessionWithIdentifier(const ql::Context& ctx, uint64_t protocolVersion,
                                                     const ql::Uuid& sessionIdentifier);
  ql::Result<ka::XCTCapabilities> initiateSessionWithIdentifierAndCaps(const ql::Context& ctx,
                                                                       const ql::Uuid& sessionIdentifier,
                                                                       const ka::XCTCapabilities& capabilities);
  ql::Result<ka::XCTCapabilities> initiateControlSessionWithCapabilities(const ql::Context& ctx,
                                                                         const ka::XCTCapabilities& capabilities);
  ql::Result<bool> authorizeTestSessionWithProcessID(const ql::Context& ctx, uint64_t pid);
  ql::Status initiateControlSession(const ql::Context& ctx, uint64_t pid, uint64_t protocolVersion);
  // Sent without waiting for a reply.
  ql::Status startExecutingTestPlanWithProtocolVersion(const ql::Context& ctx, uint64_t protocolVersion);

  std::shared_ptr<dtx::Channel> IDEDaemonProxy;
};

struct XCTestManager_IDEInterface {
  std::shared_ptr<dtx::Channel> IDEDaemonProxy;
  std::shared_ptr<MessageQueue> testBundleReadyChannel;
  ka::XCTestConfiguration testConfig;
};

// The IDE side of one testmanagerd connection.
struct dtxproxy {
  XCTestManager_IDEInterface ideInterface;
  XCTestManager_DaemonConnectionInterface daemonConnection;
  std::shared_ptr<dtx::Channel> IDEDaemonProxy;
  dtx::Connection* dtxConnection = nullptr;
  std::shared_ptr<proxyDispatcher> dispatcher;
};

// Opens the IDE channel on the connection with a test-event dispatcher that answers the
// runner-ready call with `testConfig`.
dtxproxy newDtxProxyWithConfig(const ql::Context& ctx, dtx::Connection& dtxConnection,
                               const ka::XCTestConfiguration& testConfig, std::shared_ptr<TestListener> testListener);
dtx::MethodWithResponse testRunnerReadyWithCapabilitiesConfig(ka::XCTestConfiguration testConfig);

// The first app of the list whose "CFBundleIdentifier" is bundleID.
ql::Result<appInfo> getappInfo(std::string_view bundleID, const std::vector<installationproxy::AppInfo>& apps);

// The in-memory configuration of the iOS 17 flow.
ka::XCTestConfiguration createTestConfig(const TestConfig& config, const testInfo& info,
                                         const ql::Uuid& sessionIdentifier, const ql::SemVer& version);

// Launches the runner through the app service with the environment, arguments and options of
// the iOS 17 flow.
ql::Result<appservice::LaunchedAppWithStdIo> startTestRunner17(const ql::Context& ctx,
                                                               appservice::Connection& appserviceConn,
                                                               std::string_view bundleID,
                                                               std::string_view sessionIdentifier,
                                                               std::string_view testBundlePath,
                                                               const std::optional<ka::Dict>& testEnv, bool isXCTest,
                                                               const std::vector<std::string>& testArgs);
// The same environment and options as plain values (for tests and logs).
xpc::Dict testRunner17Env(std::string_view sessionIdentifier, std::string_view testBundlePath,
                          const std::optional<ka::Dict>& testEnv, bool isXCTest);
ql::plist::Dict testRunner17Options(bool isXCTest);

ql::Status killTestRunner(const ql::Context& ctx, processKiller& killer, uint64_t pid);

// ---- the lockdown flows ----

struct xcuiTestSetup {
  std::string configPath;  // the configuration file's path on the device
  ka::XCTestConfiguration config;
  testInfo info;
  ql::Uuid sessionIdentifier;
};

ql::Result<xcuiTestSetup> setupXcuiTest(const ql::Context& ctx, std::string_view bundleID,
                                        std::string_view testRunnerBundleID, std::string_view xctestConfigFileName,
                                        const DeviceEntry& device,
                                        const std::optional<std::vector<std::string>>& testsToRun,
                                        const std::optional<std::vector<std::string>>& testsToSkip, bool isXCTest,
                                        const ql::SemVer& version);

struct configOnDevice {
  std::string path;
  ka::XCTestConfiguration config;
};
ql::Result<configOnDevice> createTestConfigOnDevice(const ql::Context& ctx, afc::Client& houseArrestService,
                                                    const testInfo& info, const ql::Uuid& sessionIdentifier,
                                                    std::string_view xctestConfigFileName,
                                                    const std::optional<std::vector<std::string>>& testsToRun,
                                                    const std::optional<std::vector<std::string>>& testsToSkip,
                                                    bool isXCTest, const ql::SemVer& version);

ql::Result<uint64_t> startTestRunner11(const ql::Context& ctx, instruments::ProcessControl& pControl,
                                       std::string_view xctestConfigPath, std::string_view bundleID,
                                       std::string_view sessionIdentifier, std::string_view testBundlePath,
                                       const std::vector<std::string>& wdaargs, const std::optional<ka::Dict>& wdaenv);
ql::Result<uint64_t> startTestRunner12(const ql::Context& ctx, instruments::ProcessControl& pControl,
                                       std::string_view xctestConfigPath, std::string_view bundleID,
                                       std::string_view sessionIdentifier, std::string_view testBundlePath,
                                       const std::vector<std::string>& wdaargs, const std::optional<ka::Dict>& wdaenv);

TestRun runXCUIWithBundleIdsXcode11Ctx(const ql::Context& ctx, const ql::SemVer& version, const TestConfig& config);
TestRun runXUITestWithBundleIdsXcode12Ctx(const ql::Context& ctx, const ql::SemVer& version, const TestConfig& config);
TestRun runXUITestWithBundleIdsXcode15Ctx(const ql::Context& ctx, const ql::SemVer& version, const TestConfig& config);

// Which flow a version takes.
enum class Generation { kXcode11, kXcode12, kIos17 };
Generation generationFor(const ql::SemVer& version);

// The entry: checks the config, reads the device's version and runs its flow until the run ends
// or ctx is cancelled.
TestRun RunTestWithConfig(const ql::Context& ctx, const TestConfig& config);

}  // namespace ios::testmanagerd
