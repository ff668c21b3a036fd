// Fake starter and lister for the manager and interface tests.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ios/tunnel/manager.h"
#include "platform/base/signal.h"

namespace ios::tunnel {

// Only the serial number is filled in; everything else, the userspace port included, keeps its
// default.
inline DeviceEntry Entry(const std::string& udid) {
  DeviceEntry e;
  e.Properties.SerialNumber = udid;
  return e;
}

// Lists whatever udids Set last stored. Failing calls are counted too, since the count goes up
// before the check of fail. The fields are public, so a test that touches them while another
// thread lists must hold mu.
class FakeLister final : public deviceLister {
 public:
  ql::Result<DeviceList> ListDevices(const ql::Context&) override {
    std::lock_guard<std::mutex> lock(mu);
    ++calls;
    if (fail) return ql::Fail("dial unix /var/run/usbmuxd: connection refused");
    DeviceList l;
    for (const auto& u : udids) l.DeviceList.push_back(Entry(u));
    return l;
  }
  void Set(std::vector<std::string> u) {
    std::lock_guard<std::mutex> lock(mu);
    udids = std::move(u);
  }
  std::mutex mu;
  std::vector<std::string> udids;
  bool fail = false;
  int calls = 0;
};

// The arguments of one StartTunnel call; port is the device entry's UserspaceTUNPort at that
// moment.
struct StartCall {
  std::string udid;
  int64_t port;
  std::string version;
  bool userspace;
  std::optional<ql::Context::Clock::time_point> deadline;
};

// Succeeds unless the udid is in `failing`; every tunnel counts its closes.
class FakeStarter final : public tunnelStarter {
 public:
  ql::Result<Tunnel> StartTunnel(const ql::Context& ctx, const DeviceEntry& device, const PairRecordManager&,
                                 const ql::SemVer& version, bool userspaceTUN) override {
    {
      // Recorded before anything can fail, so refused and blocked starts appear in Calls() too.
      // The lock ends with this block, which keeps Calls() usable while a start is waiting.
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back({device.Properties.SerialNumber, device.UserspaceTUNPort, version.String(), userspaceTUN,
                       ctx.Deadline()});
    }
    // With block set, entered tells the test that a start has arrived, and the start then waits
    // for release or the end of its context. If both have fired, release wins and the start goes
    // on.
    if (block) {
      entered.Fire();
      ql::WaitAny({ctx.Done(), release});
      if (!release.Fired()) return ql::Fail(ctx.Err().error());
    }
    if (failing.contains(device.Properties.SerialNumber)) return ql::Fail("device said no");
    Tunnel t;
    t.Udid = device.Properties.SerialNumber;
    // Numbered by the calls so far, refused ones included: after one refusal the next tunnel gets
    // fd00::2.
    t.Address = "fd00::" + std::to_string(calls.size());
    t.UserspaceTUN = userspaceTUN;
    t.UserspaceTUNPort = device.UserspaceTUNPort;
    // Shared by the closer and the map, so the count can be read after the tunnel is gone. A new
    // tunnel for the same udid replaces the entry.
    auto closes = std::make_shared<std::atomic<int>>(0);
    closeCounts[t.Udid] = closes;
    ql::Signal ended;
    t.SetEnded(ended);
    endedSignals[t.Udid] = ended;
    // Decided at the start, so later changes to closeFailing do not affect this tunnel.
    const bool closeFails = closeFailing.contains(t.Udid);
    const std::string udid = t.Udid;
    t.SetCloser([closes, closeFails, udid]() -> ql::Status {
      ++*closes;
      if (closeFails) return ql::Fail("close " + udid + ": broken pipe");
      return {};
    });
    return t;
  }
  std::vector<StartCall> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<StartCall> calls;
  std::set<std::string> failing, closeFailing;
  std::map<std::string, std::shared_ptr<std::atomic<int>>> closeCounts;
  std::map<std::string, ql::Signal> endedSignals;  // of the latest tunnel of each udid
  bool block = false;
  ql::Signal entered, release;
};

inline ql::Result<ql::SemVer> Version175(const ql::Context&, const DeviceEntry&) { return ql::SemVer(17, 5, 0); }

}  // namespace ios::tunnel
