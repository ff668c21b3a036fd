// The host's pairing material for one device, as the usbmux daemon stores it.
#pragma once

#include <string>

#include "platform/plist/value.h"

namespace ios {

struct PairRecord {
  std::string HostID;
  std::string SystemBUID;
  ql::plist::Bytes HostCertificate;  // PEM
  ql::plist::Bytes HostPrivateKey;   // PEM; never logged
  ql::plist::Bytes DeviceCertificate;  // PEM
  ql::plist::Bytes EscrowBag;
  std::string WiFiMACAddress;
  ql::plist::Bytes RootCertificate;
  ql::plist::Bytes RootPrivateKey;  // never logged
};

}  // namespace ios
