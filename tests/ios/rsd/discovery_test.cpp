// FindDeviceInterfaceAddress for real: two network namespaces joined by a veth pair with static
// link-local addresses; on the device side python3-zeroconf announces "_remoted._tcp" and the
// simulator answers the RSD handshake; the search runs in the host namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ios/rsd.h"
#include "tests/support/peer/peer.h"

namespace ios {
namespace {

using json = nlohmann::json;
using ql::testpeer::PeerProcess;

// Returns -1 if the program could not be started, otherwise what Wait reports; callers treat
// anything but 0 as failure.
int Run(std::vector<std::string> argv) {
  auto p = PeerProcess::Start(std::move(argv));
  if (!p) return -1;
  return p->Wait();
}

// Two namespaces named with the pid, removed again at the end.
class VethPair {
 public:
  // Each name serves both as namespace and as interface name, so it must fit the 15 characters
  // Linux allows an interface; the prefix plus a seven-digit pid takes 10.
  VethPair() : host_("qlh" + std::to_string(::getpid())), dev_("qld" + std::to_string(::getpid())) {}
  // Also runs after a Create that stopped halfway, so the results are ignored: deleting a
  // namespace that was never made simply fails.
  ~VethPair() {
    Run({"/usr/sbin/ip", "netns", "del", host_});
    Run({"/usr/sbin/ip", "netns", "del", dev_});
  }
  bool Create() {
    // The order matters. Both namespaces must exist before the link ends move into them, and
    // addresses come after the move because an interface loses its addresses when it changes
    // namespace. "nodad" skips duplicate address detection, so the addresses are usable at once
    // instead of staying tentative.
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", host_},
        {"netns", "add", dev_},
        {"link", "add", host_, "type", "veth", "peer", "name", dev_},
        {"link", "set", host_, "netns", host_},
        {"link", "set", dev_, "netns", dev_},
        {"-n", host_, "addr", "add", "fe80::1/64", "dev", host_, "nodad"},
        {"-n", dev_, "addr", "add", "fe80::2/64", "dev", dev_, "nodad"},
        {"-n", host_, "link", "set", "lo", "up"},
        {"-n", dev_, "link", "set", "lo", "up"},
        {"-n", host_, "link", "set", host_, "up"},
        {"-n", dev_, "link", "set", dev_, "up"},
    };
    for (auto step : steps) {
      step.insert(step.begin(), "/usr/sbin/ip");
      if (Run(step) != 0) return false;
    }
    return true;
  }
  const std::string& Host() const { return host_; }
  const std::string& Dev() const { return dev_; }

 private:
  std::string host_, dev_;
};

// Runs fn on a thread that lives in the named namespace (threads it starts stay there too).
template <typename Fn>
void InNamespace(const std::string& ns, Fn fn) {
  // setns changes the network namespace of the calling thread only, so the test's own thread stays
  // where it was. A failed ASSERT returns from this lambda alone: fn is then not run, and the
  // caller continues after the join.
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::unshare(CLONE_FS), 0);  // setns of a net namespace wants this thread's own fs info
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    fn();
  });
  t.join();
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (!std::filesystem::exists("/usr/sbin/ip")) GTEST_SKIP() << "needs iproute2 (/usr/sbin/ip)";
    // Placed in the member before Create, so TearDown removes whatever a partly failed Create left
    // behind.
    pair_.emplace();
    if (!pair_->Create()) GTEST_SKIP() << "cannot create network namespaces here";
    dir_ = std::filesystem::temp_directory_path() / ("ql-discovery-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The processes go first, then the namespaces they run in, then the directory with the
    // scenario. TearDown also runs after a skip in SetUp, when these members may still be empty.
    responder_.reset();
    sim_.reset();
    pair_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The simulated device in its namespace, with RSD on every address, announced by zeroconf.
  void StartDevice(const std::string& instance) {
    std::string scenario = (dir_ / "scenario.json").string();
    // The temporary stream closes at the end of this statement, so the scenario is fully written
    // before the simulator starts reading it.
    std::ofstream(scenario) << json({{"devices", json::array({{{"rsd", {{"host", "::"}}}}})}}).dump();
    auto sim = PeerProcess::Start({"/usr/sbin/ip", "netns", "exec", pair_->Dev(), "/usr/bin/python3",
                                   std::string(QL_SOURCE_DIR) + "/tests/sim/quaysim.py", "--scenario", scenario});
    ASSERT_TRUE(sim.has_value());
    sim_.emplace(std::move(*sim));
    // The simulator's first line is JSON with the RSD port. The responder needs that port as an
    // argument, so it can only start after this read.
    auto ready = sim_->ReadLine(30000);
    ASSERT_TRUE(ready.has_value()) << ready.error().Message();
    info_ = json::parse(*ready);
    auto r = PeerProcess::Start({"/usr/sbin/ip", "netns", "exec", pair_->Dev(), "/usr/bin/python3",
                                 std::string(QL_SOURCE_DIR) + "/tests/ios/rsd/remoted_responder.py",
                                 std::to_string(info_["rsd"][0]["port"].get<int>()), pair_->Dev(), "fe80::2", instance});
    ASSERT_TRUE(r.has_value());
    responder_.emplace(std::move(*r));
    // Waiting for "ready" keeps the search from starting before the responder reports itself up.
    auto line = responder_->ReadLine(30000);
    ASSERT_TRUE(line.has_value()) << line.error().Message();
    ASSERT_EQ(*line, "ready");
  }

  std::optional<VethPair> pair_;
  std::filesystem::path dir_;
  std::optional<PeerProcess> sim_, responder_;
  json info_;
};

TEST_F(Discovery, FindsTheLinkLocalAddressOnTheInterfaceItAnsweredOn) {
  StartDevice("Quay iPhone");
  DeviceEntry device;
  device.Properties.SerialNumber = info_["devices"][0]["udid"];
  // Starts as an error so that, if entering the namespace fails and the search never runs, the
  // later check shows "not run".
  ql::Result<std::string> found = ql::Fail(ql::Error("not run"));
  testing::internal::CaptureStdout();
  InNamespace(pair_->Host(), [&] {
    auto [ctx, cancel] = ql::WithTimeout(ql::Context::Background(), std::chrono::seconds(60));
    found = FindDeviceInterfaceAddress(ctx, device);
  });
  // Fetched before the ASSERT, since an early return would leave stdout captured.
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(found.has_value()) << found.error().Message() << "\n" << sim_->Stderr() << responder_->Stderr();
  // A link-local address is only usable together with an interface, so the zone is the searching
  // side's one: with pid 4321 the result is "fe80::2%qlh4321".
  EXPECT_EQ(*found, "fe80::2%" + pair_->Host());
  EXPECT_NE(printed.find("Quay iPhone"), std::string::npos) << printed;  // the instance name, no line break
}

// A device with another serial number must not end the search with a result or an error of its
// own; only the three-second deadline does. The check on the printed name shows that the device
// really was discovered, so the timeout is not just a missed announcement.
TEST_F(Discovery, AnotherDeviceOnlyEndsWithTheContext) {
  StartDevice("Other");
  DeviceEntry device;
  device.Properties.SerialNumber = "00008110-0000000000000BAD";
  ql::Result<std::string> found = ql::Fail(ql::Error("not run"));
  testing::internal::CaptureStdout();
  InNamespace(pair_->Host(), [&] {
    auto [ctx, cancel] = ql::WithTimeout(ql::Context::Background(), std::chrono::seconds(3));
    found = FindDeviceInterfaceAddress(ctx, device);
  });
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Message(), "context deadline exceeded");
  EXPECT_NE(printed.find("Other"), std::string::npos) << "the device was seen, then refused: " << printed;
}

}  // namespace
}  // namespace ios
