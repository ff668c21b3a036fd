/*
 * Keeps a table of open tunnels in step with the list of attached devices. Each pass copies the
 * table, lists the devices, starts what is missing or ended, and stops what is no longer listed;
 * the starter then picks the route from the iOS version. The mutex guards the table and the
 * first-pass flag, and is not held while a tunnel starts, so readers do not wait for a slow
 * device. The per-attachment state and the port offset have no lock and rely on passes not
 * overlapping.
 */
#include "ios/tunnel/manager.h"

#include <unordered_set>
#include <utility>

#include "ios/lockdown.h"
#include "ios/tunnel/lockdown_tun.h"
#include "ios/tunnel/quic_tunnel.h"
#include "ios/tunnel/userspace_tunnel.h"
#include "ios/tunnel_connect.h"
#include "ios/usbmux.h"
#include "platform/base/log.h"

namespace ios::tunnel {

// Every call returns the same object, which lets UpdateTunnels recognise this cause with ql::Is
// inside a wrapped error.
const ql::Error& ErrNoTunnelForVersion() {
  static const ql::Error err = ql::Error::NewSentinel("no tunnel for this iOS version");
  return err;
}

ql::Result<Tunnel> manualPairingTunnelStart::StartTunnel(const ql::Context& ctx, const DeviceEntry& device,
                                                         const PairRecordManager& pm, const ql::SemVer& version,
                                                         bool userspaceTUN) {
  Tunnel t;
  // The order of the tests matters: 17.4.0 and 18.1 stop here, 17.3.1 falls through to the test
  // for major 17, and 16.7 reaches the final failure.
  if (version >= ql::SemVer(17, 4, 0)) {
    if (userspaceTUN) {
      t = TRY(ConnectUserSpaceTunnelLockdown(ctx, device, device.UserspaceTUNPort));
      t.UserspaceTUN = true;
      t.UserspaceTUNPort = device.UserspaceTUNPort;
    } else {
      t = TRY(ConnectTunnelLockdown(ctx, device));
    }
  } else if (version.Major() == 17) {
    if (userspaceTUN)
      return ql::Fail(ql::Error("manualPairingTunnelStart: userspaceTUN not supported for iOS >=17 and < 17.4",
                                ErrNoTunnelForVersion()));
    t = TRY(ManualPairAndConnectToTunnel(ctx, device, pm));
  } else {
    return ql::Fail(ql::Wrapf(ErrNoTunnelForVersion(), "manualPairingTunnelStart: unsupported iOS version {}",
                              version.String()));
  }
  // The table is keyed by this serial number and stopTunnel erases by Udid, so a record without it
  // could not be removed.
  t.Udid = device.Properties.SerialNumber;
  return t;
}

ql::Result<DeviceList> deviceList::ListDevices(const ql::Context& ctx) { return ios::ListDevices(ctx); }

TunnelManager::TunnelManager(PairRecordManager pm, bool userspaceTUN, std::shared_ptr<tunnelStarter> ts,
                             std::shared_ptr<deviceLister> dl, VersionReader version)
    : ts_(ts ? std::move(ts) : std::make_shared<manualPairingTunnelStart>()),
      dl_(dl ? std::move(dl) : std::make_shared<deviceList>()),
      version_(version ? std::move(version) : VersionReader([](const ql::Context& c, const DeviceEntry& d) {
        return ios::GetProductVersion(c, d);
      })),
      pm_(std::move(pm)),
      userspaceTUN_(userspaceTUN) {}

std::shared_ptr<TunnelManager> NewTunnelManager(PairRecordManager pm, bool userspaceTUN) {
  return std::make_shared<TunnelManager>(std::move(pm), userspaceTUN);
}

ql::Status TunnelManager::UpdateTunnels(const ql::Context& ctx) {
  std::map<std::string, Tunnel> local;
  {
    std::lock_guard<std::mutex> lock(mux_);
    local = tunnels_;
  }
  // A failed listing ends the pass before anything changes: the tunnels and the attachment state
  // stay, and the first-pass flag is not set.
  DeviceList devices = TRY_WRAP(dl_->ListDevices(ctx), "UpdateTunnels: failed to get list of devices");

  std::unordered_set<std::string> listed;
  // Attachments no longer listed are forgotten: a device that comes back is asked anew.
  std::map<std::pair<std::string, int64_t>, attachment> attached;
  for (DeviceEntry& entry : devices.DeviceList) {
    const std::string& udid = entry.Properties.SerialNumber;
    listed.insert(udid);
    auto key = std::make_pair(udid, entry.DeviceID);
    auto [at, fresh] = attached.try_emplace(key);
    if (fresh) {
      // Carries over the version, the noRoute mark and the failure record. Without this each pass
      // would read the version again and report an old failure as new.
      if (auto old = attached_.find(key); old != attached_.end()) at->second = std::move(old->second);
    }
    attachment& a = at->second;
    // The tunnels are keyed by serial number alone. A device listed under two ids has two
    // attachments but gets one tunnel: its second entry finds the one just put in local.
    if (auto it = local.find(udid); it != local.end()) {
      if (!it->second.Ended()) continue;
      // Its device stream was cut: the tunnel carries nothing any more, so it is replaced.
      (void)stopTunnel(it->second);
      local.erase(it);
    }
    if (a.noRoute) continue;
    if (userspaceTUN_ && entry.UserspaceTUNPort == 0) {
      // Raised for every attempt and never lowered: a proxy port number is not used twice.
      entry.UserspaceTUNPort = HttpApiPort() + portOffset_;
      ++portOffset_;
    }
    auto t = startTunnel(ctx, entry, a);
    if (!t) {
      // True for both failures the starter raises with that cause; other errors, such as a
      // timeout, leave it false and the device is retried.
      a.noRoute = ql::Is(t.error(), ErrNoTunnelForVersion());
      const std::string& err = t.error().Message();
      // Tried again on the next pass (unless no route fits), but told once per cause.
      if (a.start.Failed(err)) ql::log::Warn("failed to start tunnel", {{"udid", udid}, {"error", err}});
      continue;
    }
    (void)a.start.Succeeded();
    std::lock_guard<std::mutex> lock(mux_);
    // Copied here before the move below empties *t. The lock ends with this iteration, so the next
    // start runs without it.
    local[udid] = *t;
    tunnels_[udid] = std::move(*t);
  }
  attached_ = std::move(attached);

  for (const auto& [udid, t] : local) {
    // Runs before the lock below is taken, because stopTunnel locks the same non-recursive mutex.
    if (!listed.contains(udid)) (void)stopTunnel(t);  // the record goes all the same
  }

  std::lock_guard<std::mutex> lock(mux_);
  firstUpdateCompleted_ = true;
  return {};
}

// Works on a throwaway attachment, so the version is read on every call. The tunnel is only
// returned: it is not entered in the table.
ql::Result<Tunnel> TunnelManager::startTunnel(const ql::Context& ctx, const DeviceEntry& device) {
  attachment once;
  return startTunnel(ctx, device, once);
}

ql::Result<Tunnel> TunnelManager::startTunnel(const ql::Context& ctx, const DeviceEntry& device, attachment& a) {
  // A retry after a failure that was told already is not news.
  if (!a.start.Failing())
    ql::log::Info("start tunnel", {{"udid", device.Properties.SerialNumber}});
  else
    ql::log::Debug("start tunnel", {{"udid", device.Properties.SerialNumber}});
  auto [timed, cancel] = ql::WithTimeout(ctx, startTunnelTimeout);
  // Cancels the timed context on each way out, including the early return when the version read
  // fails.
  struct CancelOnReturn {
    ql::CancelFunc& c;
    ~CancelOnReturn() { c(); }
  } cancelOnReturn{cancel};
  // The version does not change while the device stays attached.
  if (!a.version) a.version = TRY_WRAP(version_(timed, device), "startTunnel: failed to get device version");
  return ts_->StartTunnel(timed, device, pm_, *a.version, userspaceTUN_);
}

ql::Status TunnelManager::stopTunnel(const Tunnel& t) {
  // The lock is held through Close. t must not refer to a record inside tunnels_, because the
  // erase would destroy it before t.Close() runs; the callers here pass entries of their own copy.
  std::lock_guard<std::mutex> lock(mux_);
  ql::log::Info("stopping tunnel", {{"udid", t.Udid}});
  tunnels_.erase(t.Udid);
  return t.Close();
}

bool TunnelManager::FirstUpdateCompleted() const {
  std::lock_guard<std::mutex> lock(mux_);
  return firstUpdateCompleted_;
}

ql::Result<std::vector<Tunnel>> TunnelManager::ListTunnels() const {
  std::vector<Tunnel> out;
  std::lock_guard<std::mutex> lock(mux_);
  out.reserve(tunnels_.size());
  for (const auto& [udid, t] : tunnels_) out.push_back(t);
  return out;
}

ql::Result<Tunnel> TunnelManager::FindTunnel(std::string_view udid) const {
  const std::vector<Tunnel> all = TRY(ListTunnels());
  for (const Tunnel& t : all)
    if (t.Udid == udid) return t;
  return Tunnel{};
}

ql::Status TunnelManager::Close() {
  ql::Status result;
  std::call_once(closeOnce_, [&] {
    // Works on a copy, so mux_ is free while the tunnels close. One failed close does not stop the
    // loop; the errors are gathered and joined at the end.
    auto all = ListTunnels();
    if (!all) {
      result = ql::Fail(all.error());
      return;
    }
    std::vector<ql::Error> errors;
    for (const Tunnel& t : *all) {
      if (auto st = t.Close(); !st) {
        ql::log::Error("failed to stop tunnel" + st.error().Message(), {{"udid", t.Udid}});
        errors.push_back(std::move(st).error());
      }
    }
    if (!errors.empty()) result = ql::Fail(ql::Error::Join(std::move(errors)));
  });
  return result;
}

}  // namespace ios::tunnel
