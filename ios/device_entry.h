// One attached device as the usbmux daemon lists it, plus the fields of its tunnel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ios/rsd_port_provider.h"

namespace ios {

struct DeviceProperties {
  int64_t ConnectionSpeed = 0;
  std::string ConnectionType;  // "USB" for a cable attachment
  int64_t DeviceID = 0;
  int64_t LocationID = 0;
  int64_t ProductID = 0;
  std::string SerialNumber;  // the UDID
};

struct DeviceEntry {
  int64_t DeviceID = 0;  // the daemon's id of this attachment
  std::string MessageType;
  DeviceProperties Properties;
  // Tunnel fields: never filled from the daemon.
  std::string Address;                   // IPv6 address inside the tunnel, empty without one
  std::shared_ptr<RsdPortProvider> Rsd;  // absent without a tunnel
  bool UserspaceTUN = false;
  std::string UserspaceTUNHost;
  int64_t UserspaceTUNPort = 0;

  bool SupportsRsd() const { return Rsd != nullptr; }
};

struct DeviceList {
  std::vector<DeviceEntry> DeviceList;

  // The SerialNumber of every entry, each followed by a line feed.
  std::string String() const;
};

}  // namespace ios
