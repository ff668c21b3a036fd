// The tunnel manager's update pass, start, stop and close with a fake starter and lister, and the
// starter's version routing.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ios/tunnel/manager.h"
#include "tests/ios/tunnel/fakes.h"
#include "platform/base/log.h"
#include "tests/support/sim/env.h"
#include "tests/support/sim/sim.h"

namespace ios::tunnel {
namespace {

using namespace std::chrono_literals;
using ql::testsim::ScopedEnv;

// Runs the tunnel manager's passes against fakes and checks what it starts, keeps, replaces and
// closes. A typical test sets the lister's devices, calls UpdateTunnels, then looks at the
// starter's recorded calls, the manager's table and the captured stderr lines. The fixture shares
// its starter and lister with the manager, so a test can change their answers between two passes.
// Later tests put in a starter with real sockets and then a simulated set of devices, and the last
// one calls the version routing directly, without a manager.
struct Fixture {
  // The flag picks the mode: with true each start is handed a proxy port, with false the tests
  // expect port 0.
  explicit Fixture(bool userspace = true)
      : starter(std::make_shared<FakeStarter>()),
        lister(std::make_shared<FakeLister>()),
        manager(PairRecordManager{}, userspace, starter, lister, Version175) {}
  // Members are initialised in the order they are declared, and the manager's initialiser reads
  // both pointers, so starter and lister must stay above it.
  std::shared_ptr<FakeStarter> starter;
  std::shared_ptr<FakeLister> lister;
  TunnelManager manager;
};

// Keeps the table's order, so a comparison with a list checks the order of the records as well as
// their presence.
std::vector<std::string> Udids(const std::vector<Tunnel>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.Udid);
  return out;
}

// Looks for the text inside one write at a time. A pattern that ends in a newline also fixes the
// end of the line, so "udid=a\n" does not match a line for "udid=ab".
bool HasLine(const std::vector<std::string>& writes, const std::string& part) {
  for (const auto& w : writes)
    if (w.find(part) != std::string::npos) return true;
  return false;
}

class ManagerTest : public ::testing::Test {
 protected:
  // The expected ports from 60106 upwards hold just for the default base, and a value in the
  // caller's environment would shift them. As a fixture member it is in place before a test body
  // builds its manager.
  ScopedEnv port_{"TETHERKIT_AGENT_PORT", std::nullopt};
};

TEST_F(ManagerTest, FirstPassStartsEveryDeviceWithTheNextProxyPorts) {
  Fixture f;
  EXPECT_FALSE(f.manager.FirstUpdateCompleted());
  auto empty = f.manager.ListTunnels();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  f.lister->Set({"dev-a", "dev-b"});
  ql::log::Capture cap(ql::log::Sink::kStderr);
  ASSERT_TRUE(f.manager.UpdateTunnels(ql::Background()));
  EXPECT_TRUE(f.manager.FirstUpdateCompleted());
  auto calls = f.starter->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].udid, "dev-a");
  // The first start gets the base plus one, as 7000 gives 7001 in the next test, so the default
  // base here is 60105.
  EXPECT_EQ(calls[0].port, 60106);
  EXPECT_EQ(calls[1].udid, "dev-b");
  EXPECT_EQ(calls[1].port, 60107);
  EXPECT_EQ(calls[0].version, "17.5.0");
  EXPECT_TRUE(calls[0].userspace);
  // Each start has its own 10-second deadline.
  ASSERT_TRUE(calls[0].deadline);
  // A 10-second limit must still lie more than 9 seconds ahead, which leaves a little under one
  // second for the pass and the lines up to here.
  EXPECT_GT(*calls[0].deadline, ql::Context::Clock::now() + 9s);
  EXPECT_TRUE(HasLine(cap.Writes(), "level=info msg=\"start tunnel\" udid=dev-a\n"));

  auto all = f.manager.ListTunnels();
  ASSERT_TRUE(all);
  EXPECT_EQ(Udids(*all), (std::vector<std::string>{"dev-a", "dev-b"}));
  auto b = f.manager.FindTunnel("dev-b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->UserspaceTUNPort, 60107);
  EXPECT_TRUE(b->HasCloser());
  // "dev-" is a prefix of both devices, so this shows that a lookup compares the whole udid. A
  // miss is a successful result with an empty record, which is why callers have to test Udid and
  // not just the result.
  auto none = f.manager.FindTunnel("dev-");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Udid, "");

  // Started devices are left alone by later passes.
  ASSERT_TRUE(f.manager.UpdateTunnels(ql::Background()));
  EXPECT_EQ(f.starter->Calls().size(), 2u);
}

TEST_F(ManagerTest, PortComesFromTheInterfacePortAndOnlyInUserspaceMode) {
  {
    // Set before the fixture is built and still set while the pass runs, so the value counts
    // whether it is read at construction or at the first start.
    ScopedEnv port("TETHERKIT_AGENT_PORT", "7000");
    Fixture f;
    f.lister->Set({"a"});
    ASSERT_TRUE(f.manager.UpdateTunnels(ql::Background()));
    EXPECT_EQ(f.starter->Calls().at(0).port, 7001);
  }
  Fixture kernel(false);
  kernel.lister->Set({"a"});
  ASSERT_TRUE(kernel.manager.UpdateTunnels(ql::Background()));
  // Zero means that no proxy port was given out, since this mode has no user-space stack to listen
  // on it.
  EXPECT_EQ(kernel.starter->Calls().at(0).port, 0);
  EXPECT_FALSE(kernel.starter->Calls().at(0).userspace);
}

TEST_F(ManagerTest, FailedStartIsLoggedAndRetriedWithANewPort) {
  Fixture f;
  f.starter->failing = {"bad"};
  f.lister->Set({"bad", "good"});
  ql::log::Capture cap(ql::log::Sink::kStderr);
  ASSERT_TRUE(f.manager.UpdateTunnels(ql::Background()));
  EXPECT_TRUE(HasLine(cap.Writes(), "level=warn msg=\"failed to start tunnel\" udid=bad error=\"device said no\"\n"));
  // Each further pass tries "bad" again and skips "good", which already has its tunnel: two calls
  // in the first pass and one in each of the next two make four. An ordinary failure like this one
  // is retried, unlike the version refusals further down.
  ASSERT_TRUE(f.manager.UpdateTunnels(ql::Background()));
  ASSERT_TRUE(f.manager.UpdateTunnels(ql::Background()));
  auto calls = f.starter->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].port, 60106);  // bad
  EXPECT_EQ(calls[1].port, 60107);  // good
  EXPECT_EQ(calls[2].port, 60108);  // bad again, never a number used before
  EXPECT_EQ(calls[3].port, 60109);
  EXPECT_EQ(Udids(*f.manager.ListTunnels()), std::vector<std::string>{"good"});
  auto missing = f.manager.FindTunnel("bad");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Udid, "");
}

TEST_F(ManagerTest, FailedListingStartsAndStopsNothing) {
  Fixture f;
  f.lister->Set({"a"});
  ASSERT_TRUE(f.manager.UpdateTunnels(ql::Background()));
  // A second manager whose listing has not yet succeeded: its first update must stay incomplete,
  // while the first manager keeps that state through a later failure.
  Fixture g;
  g.lister->fail = true;
  auto st = g.manager.UpdateTunnels(ql::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "UpdateTunnels: failed to get list of devices: dial unix /var/run/usbmuxd: connection refused");
  EXPECT_FALSE(g.manager.FirstUpdateCompleted());
  EXPECT_TRUE(g.starter->Calls().empty());

  // A failing listing after a good one keeps the tunnels.
  f.lister->fail = true;
  ASSERT_FALSE(f.manager.UpdateTunnels(ql::Background()));
  // A failed listing says nothing about which devices are attached. Treating it as an empty list
  // would close working tunnels whenever the daemon is away for a moment.
  EXPECT_EQ(Udids(*f.manager.ListTunnels()), std::vector<std::string>{"a"});
  EXPECT_EQ(*f.starter->closeCounts["a"], 0);
  EXPECT_TRUE(f.manager.FirstUpdateCompleted());
}

TEST_F(ManagerTest, UnpluggedDeviceIsStoppedOnTheNextPass) {
  Fixture f;
  f.starter->closeFailing = {"a"};
  f.lister->Set({"a", "b"});
  ASSERT_TRUE(f.manager.UpdateTunnels(ql::Background()));
  f.lister->Set({"b"});
  ql::log::Capture cap(ql::log::Sink::kStderr);
  // Its close fails; the record goes all the same and the pass reports no error.
  ASSERT_TRUE(f.manager.UpdateTunnels(ql::Background()));
  EXPECT_TRUE(HasLine(cap.Writes(), "level=info msg=\"stopping tunnel\" udid=a\n"));
  EXPECT_EQ(*f.starter->closeCounts["a"], 1);
  EXPECT_EQ(*f.starter->closeCounts["b"], 0);
  EXPECT_EQ(Udids(*f.manager.ListTunnels()), std::vector<std::string>{"b"});
  // Plugged in again: a new tunnel with the next port.
  f.lister->Set({"a", "b"});
  ASSERT_TRUE(f.manager.UpdateTunnels(ql::Background()));
  EXPECT_EQ(f.starter->Calls().back().udid, "a");
  // The first pass used 60106 for a and 60107 for b. The new tunnel gets 60108 although 60106
  // belonged to the tunnel just closed.
  EXPECT_EQ(f.starter->Calls().back().port, 60108);
}

// A tunnel whose device stream was cut carries nothing: the next pass closes it and starts anew.
TEST_F(ManagerTest, EndedTunnelIsReplacedOnTheNextPass) {
  Fixture f;
  f.lister->Set({"a", "b"});
  ASSERT_TRUE(f.manager.UpdateTunnels(ql::Background()));
  // Taken before the second pass, so the check below reads the first tunnel's counter even if the
  // restart stores another one under the same key.
  auto firstClose = f.starter->closeCounts["a"];
  // The end of a tunnel is just a state at first: the record stays in the table and reports
  // Ended() until a pass acts on it.
  f.starter->endedSignals["a"].Fire();
  EXPECT_TRUE(f.manager.FindTunnel("a")->Ended());
  ql::log::Capture cap(ql::log::Sink::kStderr);
  ASSERT_TRUE(f.manager.UpdateTunnels(ql::Background()));
  EXPECT_TRUE(HasLine(cap.Writes(), "level=info msg=\"stopping tunnel\" udid=a\n"));
  EXPECT_EQ(*firstClose, 1);
  auto calls = f.starter->Calls();
  ASSERT_EQ(calls.size(), 3u);
  // Closing and starting again happen in the same pass, so the device does not have to wait for
  // another one. After 60106 and 60107 the replacement gets 60108.
  EXPECT_EQ(calls[2].udid, "a");
  EXPECT_EQ(calls[2].port, 60108);
  auto a = f.manager.FindTunnel("a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Ended());
  EXPECT_EQ(a->UserspaceTUNPort, 60108);
  EXPECT_EQ(*f.starter->closeCounts["b"], 0);
}

TEST_F(ManagerTest, SerialListedTwiceStartsOnceUnlessTheFirstFails) {
  Fixture f;
  f.lister->Set({"a", "a"});
  ASSERT_TRUE(f.manager.UpdateTunnels(ql::Background()));
  EXPECT_EQ(f.starter->Calls().size(), 1u);

  Fixture g;
  g.starter->failing = {"a"};
  // A failed start leaves no record, so the second entry with the same serial is tried in the same
  // pass: two calls, with ports 60106 and 60107. In the first half the record made for the first
  // entry holds the second one back.
  g.lister->Set({"a", "a"});
  ASSERT_TRUE(g.manager.UpdateTunnels(ql::Background()));
  auto calls = g.starter->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].port, 60107);
}

TEST_F(ManagerTest, StopTunnelRemovesAndClosesOnce) {
  Fixture f;
  f.lister->Set({"a"});
  ASSERT_TRUE(f.manager.UpdateTunnels(ql::Background()));
  // Kept across both stops, so the second one is made with a record that the table no longer has.
  auto a = f.manager.FindTunnel("a");
  ASSERT_TRUE(a);
  ASSERT_TRUE(f.manager.stopTunnel(*a));
  EXPECT_TRUE(f.manager.ListTunnels()->empty());
  // A second stop of the same record (a DELETE racing a pass) closes nothing again.
  ASSERT_TRUE(f.manager.stopTunnel(*a));
  EXPECT_EQ(*f.starter->closeCounts["a"], 1);
}

TEST_F(ManagerTest, CloseActsOnceJoinsErrorsAndKeepsTheRecords) {
  Fixture f;
  // The failing closes stand on both sides of a good one, which shows that an error does not end
  // the loop: b is closed too, and both errors come back joined by a newline in table order.
  f.starter->closeFailing = {"a", "c"};
  f.lister->Set({"a", "b", "c"});
  ASSERT_TRUE(f.manager.UpdateTunnels(ql::Background()));
  ql::log::Capture cap(ql::log::Sink::kStderr);
  auto st = f.manager.Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "close a: broken pipe\nclose c: broken pipe");
  EXPECT_TRUE(HasLine(cap.Writes(), "level=error msg=\"failed to stop tunnelclose a: broken pipe\" udid=a\n"));
  EXPECT_TRUE(HasLine(cap.Writes(), "level=error msg=\"failed to stop tunnelclose c: broken pipe\" udid=c\n"));
  EXPECT_EQ(f.manager.ListTunnels()->size(), 3u);
  // The second close returns success and does not report the earlier errors again. The counts
  // below confirm that it ran no closer a second time.
  EXPECT_TRUE(f.manager.Close());
  for (const char* u : {"a", "b", "c"}) EXPECT_EQ(*f.starter->closeCounts[u], 1) << u;
}

TEST_F(ManagerTest, StartIsBoundedByItsTimeout) {
  Fixture f;
  f.manager.startTunnelTimeout = 100ms;
  f.starter->block = true;
  f.lister->Set({"silent"});
  ql::log::Capture cap(ql::log::Sink::kStderr);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.manager.UpdateTunnels(ql::Background()));
  // The start should end after about 100 ms. The 5 seconds leave room for a slow machine, yet stay
  // below the default limit of 10 seconds, so a pass that ignored the shorter limit would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(HasLine(cap.Writes(), "msg=\"failed to start tunnel\" udid=silent error=\"context deadline exceeded\""));
  // The first update counts as complete once the listing has been worked through, even if no
  // device got a tunnel.
  EXPECT_TRUE(f.manager.FirstUpdateCompleted());
}

TEST_F(ManagerTest, VersionFailure) {
  auto starter = std::make_shared<FakeStarter>();
  TunnelManager m(PairRecordManager{}, true, starter, std::make_shared<FakeLister>(),
                  [](const ql::Context&, const DeviceEntry&) -> ql::Result<ql::SemVer> {
                    return ql::Fail("GetValue ProductVersion: lockdown said InvalidHostID");
                  });
  // Called directly because a pass logs a failed start and still returns success, which would hide
  // the error's text.
  auto t = m.startTunnel(ql::Background(), Entry("a"));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(),
            "startTunnel: failed to get device version: GetValue ProductVersion: lockdown said InvalidHostID");
  EXPECT_TRUE(starter->Calls().empty());
}

// The pass holds the lock only to copy and store: a slow start does not block the readers, a
// DELETE of another tunnel, or the close.
TEST_F(ManagerTest, SlowStartDoesNotBlockReaders) {
  Fixture f;
  f.lister->Set({"a"});
  ASSERT_TRUE(f.manager.UpdateTunnels(ql::Background()));
  // From here a start waits until it is released or its context ends. The flag is set before the
  // second thread exists, so that thread does not race with the write.
  f.starter->block = true;
  f.lister->Set({"a", "slow"});
  std::thread pass([&] { EXPECT_TRUE(f.manager.UpdateTunnels(ql::Background())); });
  // Waits until the pass is inside the slow start. Without this the reads below could run before
  // the start and prove nothing about the lock.
  ASSERT_TRUE(f.starter->entered.WaitFor(5s));
  EXPECT_EQ(Udids(*f.manager.ListTunnels()), std::vector<std::string>{"a"});
  EXPECT_TRUE(f.manager.FirstUpdateCompleted());
  auto a = f.manager.FindTunnel("a");
  ASSERT_TRUE(a);
  EXPECT_TRUE(f.manager.stopTunnel(*a));
  // The table is empty at this moment: a was stopped just above, and the slow device is stored
  // after its start returns.
  EXPECT_TRUE(f.manager.Close());
  // Must come before the join, or the join would wait until the start's own deadline. The pass
  // then stores the tunnel, although Close has already run.
  f.starter->release.Fire();
  pass.join();
  EXPECT_EQ(Udids(*f.manager.ListTunnels()), std::vector<std::string>{"slow"});
}

// The count includes "." and "..", and for /proc/self/fd also the descriptor that opendir holds.
// These extras are the same on each call, so compare two counts and do not read one as a true
// number. A directory that cannot be opened gives 0.
int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Fake tunnels that hold what real ones hold (a listening loopback socket with its accept task):
// a hundred tunnels started and stopped by the passes leave no descriptor, thread or port behind.
class ResourceStarter final : public tunnelStarter {
 public:
  ql::Result<Tunnel> StartTunnel(const ql::Context&, const DeviceEntry& device, const PairRecordManager&,
                                 const ql::SemVer&, bool) override {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ql::Fail("socket failed");
    // The port stays 0, so the kernel picks a free one, and getsockname below reads back which one
    // it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return ql::Fail("listen failed");
    }
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ports.push_back(ntohs(a.sin_port));
    // The thread sits behind a shared pointer because the closer captures it: a std::thread can be
    // moved but not copied, and a closure holding one directly could not be copied either.
    auto acceptor = std::make_shared<std::thread>([fd] {
      while (true) {
        // An error from accept is the loop's way out, and the closer's shutdown causes it.
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ::close(c);
      }
    });
    Tunnel t;
    t.Udid = device.Properties.SerialNumber;
    // The order matters. The shutdown wakes the blocked accept, the join waits for the thread to
    // leave, and the descriptor is closed last, so its number cannot be given to another file
    // while the thread still uses it. The closer has to run before the last reference goes, since
    // destroying a thread that was not joined ends the process.
    t.SetCloser([fd, acceptor]() -> ql::Status {
      ::shutdown(fd, SHUT_RDWR);
      acceptor->join();
      ::close(fd);
      return {};
    });
    return t;
  }
  // One entry per successful start, in order, which lets the test probe them after the tunnels are
  // gone.
  std::vector<int> ports;
};

TEST_F(ManagerTest, HundredStartStopCyclesLeaveNothingBehind) {
  auto starter = std::make_shared<ResourceStarter>();
  auto lister = std::make_shared<FakeLister>();
  TunnelManager m(PairRecordManager{}, true, starter, lister, Version175);
  // An ASSERT inside a lambda returns from the lambda alone, so the loop below asks HasFailure()
  // to stop at the first bad cycle.
  auto cycle = [&] {
    lister->Set({"a", "b"});
    ASSERT_TRUE(m.UpdateTunnels(ql::Background()));
    ASSERT_EQ(m.ListTunnels()->size(), 2u);
    lister->Set({});
    ASSERT_TRUE(m.UpdateTunnels(ql::Background()));
    ASSERT_TRUE(m.ListTunnels()->empty());
  };
  // One cycle first: the runtime (a sanitizer's own helper thread, say) starts what it keeps.
  cycle();
  const int fds = CountEntries("/proc/self/fd");
  const int threads = CountEntries("/proc/self/task");
  for (int i = 0; i < 100; ++i) {
    cycle();
    if (HasFailure()) return;
  }
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  // One warm-up cycle and 100 counted ones with two devices each: 101 * 2 = 202.
  ASSERT_EQ(starter->ports.size(), 202u);
  // Every port is free again.
  for (int port : {starter->ports.front(), starter->ports.back()}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    // A connect that fails shows that nobody listens there any more. The two ports probed come
    // from the warm-up cycle and from the last one.
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << port;
    ::close(fd);
  }
}

// The simulator's device list, less the devices a test has unplugged.
class UnpluggingLister final : public deviceLister {
 public:
  // The real listing runs before the lock is taken, so Unplug does not wait for the daemon's
  // answer. An error from the listing is passed on unfiltered.
  ql::Result<DeviceList> ListDevices(const ql::Context& ctx) override {
    DeviceList l = TRY(real.ListDevices(ctx));
    std::lock_guard<std::mutex> lock(mu);
    std::erase_if(l.DeviceList, [&](const DeviceEntry& e) { return unplugged.contains(e.Properties.SerialNumber); });
    return l;
  }
  // Replaces the whole set and does not add to it, so an empty set plugs each device back in.
  void Unplug(std::set<std::string> u) {
    std::lock_guard<std::mutex> lock(mu);
    unplugged = std::move(u);
  }
  deviceList real;
  std::mutex mu;
  std::set<std::string> unplugged;
};

// The real routing below 17.4 (it answers without asking the device); a tunnel of our own above.
class OldRealNewFakeStarter final : public tunnelStarter {
 public:
  ql::Result<Tunnel> StartTunnel(const ql::Context& ctx, const DeviceEntry& device, const PairRecordManager& pm,
                                 const ql::SemVer& version, bool userspaceTUN) override {
    // Versions 12.5.7, 16.7.2 and 17.2 go to the real routing, which refuses them in user-space
    // mode. The 17.5 device falls through to the plain record below, which is given no closer.
    if (version < ql::SemVer(17, 4, 0)) return real.StartTunnel(ctx, device, pm, version, userspaceTUN);
    Tunnel t;
    t.Udid = device.Properties.SerialNumber;
    t.UserspaceTUN = true;
    t.UserspaceTUNPort = device.UserspaceTUNPort;
    return t;
  }
  manualPairingTunnelStart real;
};

// Devices that can never get a tunnel in user-space mode, and one that does not answer at first:
// lockdown is asked for a version once per attachment, a failure is logged once, a device that
// comes back is asked again, and the silent one is retried until it has its tunnel. Readers of
// the table run beside the passes.
TEST_F(ManagerTest, VersionsAreReadOncePerAttachmentAndFailuresLoggedOnce) {
  auto sim = ql::testsim::Simulator::Start(
      {{"devices",
        {{{"udid", "old-16"}, {"product_version", "16.7.2"}},
         {{"udid", "old-12"}, {"product_version", "12.5.7"}},
         {{"udid", "mid-17"}, {"product_version", "17.2"}},
         {{"udid", "late"},
          {"product_version", "17.5"},
          {"faults", {{"lockdown", {{"GetValue", {{"key", "ProductVersion"}, {"hang", true}, {"times", 1}}}}}}}}}}});
  ASSERT_TRUE(sim) << sim.error().Message();
  ScopedEnv mux("USBMUXD_SOCKET_ADDRESS", sim->UsbmuxAddress());
  auto lister = std::make_shared<UnpluggingLister>();
  // No version reader is passed here, unlike in the fixture, so the versions come from the
  // simulated lockdown and its request log can be counted.
  TunnelManager manager(PairRecordManager{}, true, std::make_shared<OldRealNewFakeStarter>(), lister);
  // The silent device costs one start's time-out; the others answer well within it.
  manager.startTunnelTimeout = 4s;

  std::atomic<bool> stop{false};
  std::atomic<int> lookups{0};
  std::thread reader([&] {
    while (!stop) {
      (void)manager.FindTunnel("late");
      (void)manager.ListTunnels();
      ++lookups;
      std::this_thread::sleep_for(1ms);
    }
  });
  // Counts the ProductVersion requests of one device in the simulator's log and leaves out other
  // lockdown traffic. The is_object() test must come first, because value() throws on JSON that is
  // not an object.
  auto versionReads = [&](const std::string& udid) {
    int n = 0;
    for (const auto& e : sim->RequestLog("lockdown")) {
      const auto& r = e.value("request", nlohmann::json::object());
      n += e.value("udid", "") == udid && r.is_object() && r.value("Request", "") == "GetValue" &&
           r.value("Key", "") == "ProductVersion";
    }
    return n;
  };
  // Counts writes that contain the text, so two matches inside one write count as one.
  auto count = [](const std::vector<std::string>& writes, const std::string& part) {
    int n = 0;
    for (const auto& w : writes) n += w.find(part) != std::string::npos;
    return n;
  };

  auto cap = std::make_unique<ql::log::Capture>(ql::log::Sink::kStderr);
  // In the first pass three devices are refused and "late" runs into the 4-second limit. In the
  // second its version read is answered, since the fault applies once, and it gets its tunnel. The
  // remaining passes should find nothing to do.
  for (int pass = 0; pass < 5; ++pass) ASSERT_TRUE(manager.UpdateTunnels(ql::Background()));
  auto writes = cap->Writes();
  const std::string warn = "level=warn msg=\"failed to start tunnel\" ";
  EXPECT_EQ(count(writes, warn + "udid=old-16 error=\"manualPairingTunnelStart: unsupported iOS version 16.7.2\"\n"), 1);
  EXPECT_EQ(count(writes, warn + "udid=old-12 error=\"manualPairingTunnelStart: unsupported iOS version 12.5.7\"\n"), 1);
  EXPECT_EQ(count(writes, warn + "udid=mid-17 error=\"manualPairingTunnelStart: userspaceTUN not supported for iOS >=17 "
                          "and < 17.4\"\n"), 1);
  EXPECT_EQ(count(writes, warn + "udid=late error=\"startTunnel: failed to get device version: "), 1);
  // The four single lines checked above add up to 4, so this also rules out a warning with some
  // other text.
  EXPECT_EQ(count(writes, warn), 4) << "a failure is logged when it first appears, not on every pass";
  // "late" is started twice, but its start line too must appear once.
  for (const char* u : {"old-16", "old-12", "mid-17", "late"})
    EXPECT_EQ(count(writes, std::string("level=info msg=\"start tunnel\" udid=") + u + "\n"), 1) << u;
  EXPECT_EQ(versionReads("old-16"), 1);
  EXPECT_EQ(versionReads("old-12"), 1);
  EXPECT_EQ(versionReads("mid-17"), 1);
  EXPECT_EQ(versionReads("late"), 2) << "the device that did not answer is asked again, once";
  auto late = manager.FindTunnel("late");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Udid, "late") << "the device that answered later has its tunnel";

  // Unplugged and plugged in again: a new attachment, asked and logged anew, once.
  lister->Unplug({"old-16"});
  // This pass has to run between the two calls to Unplug: the manager learns of the removal from a
  // listing without the device, and without it the return would look like the same attachment.
  ASSERT_TRUE(manager.UpdateTunnels(ql::Background()));
  lister->Unplug({});
  cap = std::make_unique<ql::log::Capture>(ql::log::Sink::kStderr);
  for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(manager.UpdateTunnels(ql::Background()));
  writes = cap->Writes();
  cap.reset();
  EXPECT_EQ(versionReads("old-16"), 2);
  EXPECT_EQ(count(writes, warn + "udid=old-16 "), 1);
  // The other refused devices stayed attached, so their failures are not logged again in these
  // three passes.
  EXPECT_EQ(count(writes, warn), 1);
  EXPECT_EQ(versionReads("old-12"), 1);
  EXPECT_EQ(versionReads("late"), 2);
  // The reader uses the manager, so it is stopped and joined before the manager is closed and
  // destroyed.
  stop = true;
  reader.join();
  // Proves that the reader did run beside the passes.
  EXPECT_GT(lookups.load(), 0);
  EXPECT_TRUE(manager.Close());
}

TEST(StarterRouting, ByVersionAndMode) {
  struct Case {
    ql::SemVer version;
    bool userspace;
    const char* error;
    bool noRoute;  // the manager does not try this device again while it stays attached
  };
  // In semantic version order a pre-release sorts before its release, so 17.4.0-beta counts as
  // below 17.4 and is refused like 17.2.
  const Case cases[] = {
      {ql::SemVer(16, 7, 0), true, "manualPairingTunnelStart: unsupported iOS version 16.7.0", true},
      {ql::SemVer(16, 7, 0), false, "manualPairingTunnelStart: unsupported iOS version 16.7.0", true},
      {ql::SemVer(12, 5, 7), true, "manualPairingTunnelStart: unsupported iOS version 12.5.7", true},
      {ql::SemVer(17, 2, 0), true, "manualPairingTunnelStart: userspaceTUN not supported for iOS >=17 and < 17.4", true},
      {*ql::SemVer::Parse("17.4.0-beta"), true,
       "manualPairingTunnelStart: userspaceTUN not supported for iOS >=17 and < 17.4", true},
      // No device answers discovery here: the route ends with the start's context.
      {ql::SemVer(17, 0, 0), false,
       "ManualPairAndConnectToTunnel: failed to find device ethernet interface: context deadline exceeded", false},
      // The lockdown TUN route opens the device's service first: here no daemon answers.
      {ql::SemVer(17, 4, 0), false, "USBMuxConnection failed with: dial unix /nonexistent/usbmuxd: No such file or directory",
       false},
      {ql::SemVer(18, 1, 0), false, "USBMuxConnection failed with: dial unix /nonexistent/usbmuxd: No such file or directory",
       false},
  };
  // With no socket at this path the rows from 17.4 on fail at the dial with a fixed text, whatever
  // daemon runs on the machine.
  ScopedEnv mux("USBMUXD_SOCKET_ADDRESS", "/nonexistent/usbmuxd");
  manualPairingTunnelStart s;
  for (const Case& c : cases) {
    // Each row gets its own 200 ms, so the 17.0.0 row, which waits until its context ends, takes
    // no time from the rows after it.
    auto [ctx, cancel] = ql::WithTimeout(ql::Background(), std::chrono::milliseconds(200));
    auto t = s.StartTunnel(ctx, Entry("u"), PairRecordManager{}, c.version, c.userspace);
    ASSERT_FALSE(t) << c.version.String();
    EXPECT_EQ(t.error().Message(), c.error) << c.version.String() << " " << c.userspace;
    // The refusal is recognised by the error's identity and not by its text. It must hold for
    // versions that have no route in this mode, and must not hold for a missing daemon or a
    // time-out, which a later pass may get past.
    EXPECT_EQ(ql::Is(t.error(), ErrNoTunnelForVersion()), c.noRoute) << c.version.String() << " " << c.userspace;
  }
}

}  // namespace
}  // namespace ios::tunnel
