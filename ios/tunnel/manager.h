// The tunnel manager: keeps one tunnel open to every attached device that supports one, driven by
// an update pass the caller runs once a second; and the starter that picks a device's route by
// its iOS version.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ios/device_entry.h"
#include "ios/tunnel/pair_record_manager.h"
#include "ios/tunnel/tunnel.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/failure_news.h"
#include "platform/semver/semver.h"

namespace ios::tunnel {

// The cause of a start that no route can make for the device's version (below 17, or 17.0 to
// 17.3 in user-space mode): trying again while the device stays attached cannot help.
const ql::Error& ErrNoTunnelForVersion();

// Picks and runs the route for one device. ctx bounds the whole start.
class tunnelStarter {
 public:
  virtual ~tunnelStarter() = default;
  virtual ql::Result<Tunnel> StartTunnel(const ql::Context& ctx, const DeviceEntry& device,
                                         const PairRecordManager& pm, const ql::SemVer& version,
                                         bool userspaceTUN) = 0;
};

// Lists the attached devices.
class deviceLister {
 public:
  virtual ~deviceLister() = default;
  virtual ql::Result<DeviceList> ListDevices(const ql::Context& ctx) = 0;
};

// The route by version: from 17.4.0 the user-space tunnel (user-space mode) or the lockdown TUN
// tunnel; 17.x below 17.4.0 the QUIC tunnel after remote pairing (not in user-space mode); older
// versions have none. The record's Udid is the entry's serial number.
class manualPairingTunnelStart final : public tunnelStarter {
 public:
  ql::Result<Tunnel> StartTunnel(const ql::Context& ctx, const DeviceEntry& device, const PairRecordManager& pm,
                                 const ql::SemVer& version, bool userspaceTUN) override;
};

// The usbmux daemon's device list.
class deviceList final : public deviceLister {
 public:
  ql::Result<DeviceList> ListDevices(const ql::Context& ctx) override;
};

// Reads a device's iOS version for a start; the real one asks lockdown.
using VersionReader = std::function<ql::Result<ql::SemVer>(const ql::Context& ctx, const DeviceEntry& device)>;

class TunnelManager {
 public:
  // Any of starter, lister and version reader left empty is the real one.
  TunnelManager(PairRecordManager pm, bool userspaceTUN, std::shared_ptr<tunnelStarter> ts = nullptr,
                std::shared_ptr<deviceLister> dl = nullptr, VersionReader version = nullptr);
  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  // One update pass: starts a tunnel for every listed device that has none or whose tunnel ended
  // (one at a time, each start bounded by startTunnelTimeout), stops the tunnels of devices no
  // longer listed. A device's version is read once while it stays attached; a device whose
  // version has no route is not tried again until it is attached anew; a start failure is
  // logged when it first appears or changes. Only one pass runs at a time (the caller's update
  // task).
  ql::Status UpdateTunnels(const ql::Context& ctx);
  // Starts one device's tunnel: its version, then the starter, within startTunnelTimeout.
  ql::Result<Tunnel> startTunnel(const ql::Context& ctx, const DeviceEntry& device);
  // Removes the record from the table and closes it.
  ql::Status stopTunnel(const Tunnel& t);

  bool FirstUpdateCompleted() const;
  // A copy of every record (table order); empty, never absent.
  ql::Result<std::vector<Tunnel>> ListTunnels() const;
  // The record of that UDID, or an empty record (empty Udid) when there is none.
  ql::Result<Tunnel> FindTunnel(std::string_view udid) const;
  // Closes every tunnel, once per manager (later calls do nothing); the records stay listed.
  // The close errors joined, one per line.
  ql::Status Close();

  std::chrono::milliseconds startTunnelTimeout{std::chrono::seconds(10)};

 private:
  std::shared_ptr<tunnelStarter> ts_;
  std::shared_ptr<deviceLister> dl_;
  VersionReader version_;
  PairRecordManager pm_;
  mutable std::mutex mux_;
  std::map<std::string, Tunnel> tunnels_;
  bool firstUpdateCompleted_ = false;
  bool userspaceTUN_ = false;
  std::once_flag closeOnce_;

  // What the passes know of one attachment (a listed serial number with the daemon's id for it),
  // kept while it stays listed.
  struct attachment {
    std::optional<ql::SemVer> version;  // read once; a failed read is tried again
    bool noRoute = false;               // its version has no tunnel: not tried again
    ql::FailureNews start;              // its start failures, each logged once per cause
  };
  ql::Result<Tunnel> startTunnel(const ql::Context& ctx, const DeviceEntry& device, attachment& a);

  // Touched only by the update pass.
  int64_t portOffset_ = 1;
  std::map<std::pair<std::string, int64_t>, attachment> attached_;
};

// Real starter and lister, empty table, 10-second starts, proxy ports from HttpApiPort() + 1 up.
std::shared_ptr<TunnelManager> NewTunnelManager(PairRecordManager pm, bool userspaceTUN);

}  // namespace ios::tunnel
