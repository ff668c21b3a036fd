// The usbmux client against Debian's usbmuxd, run here without USB devices: an empty device
// list, pair records from its folder, and its refusal numbers. Needs root (the daemon's socket
// and folder are fixed); the tests of this binary share the daemon's socket and never run at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ios/lockdown.h"
#include "ios/usbmux.h"
#include "platform/net/net.h"
#include "tests/support/sim/env.h"

// The daemon is spawned with this process's environment; POSIX leaves it to the program to declare
// the variable.
extern char** environ;

namespace {

constexpr const char* kDaemon = "/usr/sbin/usbmuxd";
constexpr const char* kSocket = "/var/run/usbmuxd";
constexpr const char* kPairFolder = "/var/lib/lockdown";

// Gives each test a daemon of its own, started in SetUp and stopped in TearDown. gtest runs
// TearDown also after a skip or a fatal failure in SetUp, so the members must be usable at
// whatever point SetUp stopped.
class UsbmuxdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "usbmuxd tests need root (fixed socket " << kSocket << ")";
    if (::access(kDaemon, X_OK) != 0) GTEST_SKIP() << "usbmuxd is not installed (Debian package usbmuxd)";
    // A connection that succeeds means a live daemon. Leaving before the spawn keeps pid_ at -1,
    // so TearDown does not signal it.
    if (ql::net::Dial("unix", kSocket))
      GTEST_SKIP() << "another usbmuxd already serves " << kSocket << "; not touching it";
    logPath_ = tmp_.Path() + "/usbmuxd.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child applies these actions in the order they were added. Descriptor 1 has to point to
    // the log before 2 is duplicated from it; in the reverse order stderr would miss the log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Foreground, no hotplug discovery, no lockdown preflight.
    std::vector<std::string> args = {kDaemon, "-f", "-n", "-p"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, kDaemon, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno.
    ASSERT_EQ(rc, 0) << "posix_spawn usbmuxd: " << std::strerror(rc);
    // Up to 250 rounds of 20 ms, about five seconds, ending as soon as the socket answers.
    for (int i = 0; i < 250; ++i) {
      int status = 0;
      // WNOHANG gives 0 while the daemon runs. Once it has exited this call reaps it, and pid_
      // goes back to -1 because the number may then belong to another process.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        GTEST_SKIP() << "usbmuxd exited at start: " << Log();
      }
      if (ql::net::Dial("unix", kSocket)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(ql::net::Dial("unix", kSocket)) << "usbmuxd did not listen: " << Log();
    env_ = std::make_unique<ql::testsim::ScopedEnv>("USBMUXD_SOCKET_ADDRESS", kSocket);
  }

  void TearDown() override {
    for (const auto& f : written_) {
      std::error_code ec;
      std::filesystem::remove(f, ec);
    }
    // The guard matters: kill with -1 would signal nearly every process on the host, and these
    // tests run as root. Waiting for the exit lets the next SetUp find the socket free instead of
    // skipping.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  std::string Log() const {
    std::ifstream in(logPath_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The pid keeps the names apart from those of other runs and real devices in the shared folder.
  std::string Udid(const char* what) const { return fmt::format("QLTEST-{}-{}", ::getpid(), what); }

  void WritePairRecordFile(const std::string& udid, const std::string& xml) {
    std::filesystem::create_directories(kPairFolder);
    const std::string path = std::string(kPairFolder) + "/" + udid + ".plist";
    // Noted before the file is opened, so TearDown also removes a half-written one.
    written_.push_back(path);
    std::ofstream out(path, std::ios::binary);
    out << xml;
    ASSERT_TRUE(out.good()) << path;
  }

  ql::testsim::TempDir tmp_;
  std::string logPath_;
  pid_t pid_ = -1;
  std::unique_ptr<ql::testsim::ScopedEnv> env_;
  std::vector<std::string> written_;
};

TEST_F(UsbmuxdTest, NoDevicesAttached) {
  ql::testsim::ScopedEnv noUdid("udid", std::nullopt);
  auto list = ios::ListDevices(ql::Background());
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(list->DeviceList.empty());
  EXPECT_EQ(list->String(), "");
  auto entry = ios::GetDeviceWithAddress(ql::Background(), "", "", nullptr);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().Message(), "no iOS devices are attached to this host");
}

TEST_F(UsbmuxdTest, NoSettingReachesTheDaemonOnItsSocket) {
  // An absent variable and an empty one must both lead to the default socket. The inner setting
  // overrides the fixture's for one round.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ql::testsim::ScopedEnv unset("USBMUXD_SOCKET_ADDRESS", value);
    auto list = ios::ListDevices(ql::Background());
    ASSERT_TRUE(list) << list.error().Message();
    EXPECT_TRUE(list->DeviceList.empty());
  }
}

TEST_F(UsbmuxdTest, PairRecordFileComesBack) {
  const std::string udid = Udid("paired");
  ASSERT_NO_FATAL_FAILURE(WritePairRecordFile(udid, R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>DeviceCertificate</key>
	<data>ZGV2aWNlLWNlcnQ=</data>
	<key>EscrowBag</key>
	<data>AAEC</data>
	<key>HostCertificate</key>
	<data>aG9zdC1jZXJ0</data>
	<key>HostID</key>
	<string>5C0B2C5E-6F2B-4B8E-9A43-1D2E3F405162</string>
	<key>HostPrivateKey</key>
	<data>aG9zdC1rZXk=</data>
	<key>RootCertificate</key>
	<data>cm9vdC1jZXJ0</data>
	<key>RootPrivateKey</key>
	<data>cm9vdC1rZXk=</data>
	<key>SystemBUID</key>
	<string>2F1C8B9A-0D3E-4C5B-8A69-7E6F5D4C3B2A</string>
	<key>WiFiMACAddress</key>
	<string>a4:83:e7:00:11:22</string>
</dict>
</plist>
)"));
  // The values pass from the file through the daemon and the client's plist parser. Data elements
  // arrive base64-decoded: AAEC becomes the bytes 0, 1, 2.
  auto pr = ios::ReadPairRecord(ql::Background(), udid);
  ASSERT_TRUE(pr) << pr.error().Message() << "\n" << Log();
  EXPECT_EQ(pr->HostID, "5C0B2C5E-6F2B-4B8E-9A43-1D2E3F405162");
  EXPECT_EQ(pr->SystemBUID, "2F1C8B9A-0D3E-4C5B-8A69-7E6F5D4C3B2A");
  EXPECT_EQ(std::string(pr->DeviceCertificate.begin(), pr->DeviceCertificate.end()), "device-cert");
  EXPECT_EQ(std::string(pr->HostCertificate.begin(), pr->HostCertificate.end()), "host-cert");
  EXPECT_EQ(std::string(pr->HostPrivateKey.begin(), pr->HostPrivateKey.end()), "host-key");
  EXPECT_EQ(std::string(pr->RootPrivateKey.begin(), pr->RootPrivateKey.end()), "root-key");
  EXPECT_EQ(pr->EscrowBag, (ql::plist::Bytes{0, 1, 2}));
  EXPECT_EQ(pr->WiFiMACAddress, "a4:83:e7:00:11:22");
}

TEST_F(UsbmuxdTest, UnknownUdidIsNotPaired) {
  auto pr = ios::ReadPairRecord(ql::Background(), Udid("unknown"));
  ASSERT_FALSE(pr);
  EXPECT_EQ(pr.error().Message(), "ReadPair failed with errorcode '2', is the device paired?");
  ios::DeviceEntry entry;
  // Only the serial number is filled in, since the pair record is looked up before a device
  // connection is needed. The session error wraps the text of the failed lookup.
  entry.Properties.SerialNumber = Udid("unknown");
  auto ld = ios::ConnectLockdownWithSession(ql::Background(), entry);
  ASSERT_FALSE(ld);
  EXPECT_EQ(ld.error().Message(),
            "could not retrieve PairRecord with error: ReadPair failed with errorcode '2', is the device paired?");
}

TEST_F(UsbmuxdTest, ConnectToUnknownDeviceIsRefused) {
  {
    auto mux = ios::NewUsbMuxConnectionSimple(ql::Background());
    ASSERT_TRUE(mux) << mux.error().Message();
    // The daemon knows no devices, so id 4242 cannot match. Each attempt uses a fresh mux
    // connection, and the two calls word the same refusal number differently.
    auto st = mux->Connect(ql::Background(), 4242, 8100);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "Failed connecting to service, error code:2");
  }
  {
    auto mux = ios::NewUsbMuxConnectionSimple(ql::Background());
    ASSERT_TRUE(mux);
    auto ld = mux->ConnectLockdown(ql::Background(), 4242);
    ASSERT_FALSE(ld);
    EXPECT_EQ(ld.error().Message(), "Failed connecting to Lockdown with error code:2");
  }
}

}  // namespace
