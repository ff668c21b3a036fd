// Client of the USB multiplexer daemon: device list, pair records, and turning a daemon socket into
// a byte pipe to one TCP port of one device.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ios/device_connection.h"
#include "ios/device_entry.h"
#include "ios/pair_record.h"
#include "ios/plist_codec.h"
#include "ios/rsd_port_provider.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/base/record.h"
#include "platform/plist/value.h"

namespace ios {

class LockDownConnection;

// The daemon's default address when USBMUXD_SOCKET_ADDRESS is unset or empty: Apple's service on
// Windows listens on TCP, Debian's usbmuxd on Linux on its local socket.
#ifdef _WIN32
inline constexpr std::string_view kDefaultUsbmuxdSocket = "tcp://127.0.0.1:27015";
#else
inline constexpr std::string_view kDefaultUsbmuxdSocket = "unix:///var/run/usbmuxd";
#endif
// Device port of lockdown.
inline constexpr uint16_t kLockdownPort = 62078;
// Largest usbmux message (header included) accepted from the daemon.
inline constexpr uint32_t kMaxUsbMuxMessageLength = 64u << 20;

// The 16-byte little-endian header of every usbmux message.
struct UsbMuxHeader {
  uint32_t Length = 0;  // 16 + payload length
  uint32_t Version = 0;
  uint32_t Request = 0;
  uint32_t Tag = 0;

  static constexpr size_t kSize = 16;
  std::array<uint8_t, kSize> Encode() const;
  static UsbMuxHeader Decode(std::span<const uint8_t, kSize> bytes);
};
QL_RECORD(UsbMuxHeader, Length, Version, Request, Tag)

struct UsbMuxMessage {
  UsbMuxHeader Header;
  ql::plist::Bytes Payload;
};

// The daemon's result reply; Number 0 is success.
struct MuxResponse {
  std::string MessageType;
  uint32_t Number = 0;
};
QL_RECORD(MuxResponse, MessageType, Number)

struct connectMessage {
  std::string BundleID = "tetherkit.control";
  std::string ClientVersionString = "tetherkit-usbmux-0.0.1";
  std::string MessageType = "Connect";
  std::string ProgName = "tetherkit-usbmux";
  uint32_t LibUSBMuxVersion = 3;
  uint32_t DeviceID = 0;
  uint16_t PortNumber = 0;  // the port in network byte order read as a little-endian number
};
QL_RECORD(connectMessage, BundleID, ClientVersionString, MessageType, ProgName,
          (LibUSBMuxVersion, ql::PlistKey("kLibUSBMuxVersion")), DeviceID, PortNumber)

struct ReadDevicesType {
  std::string MessageType = "ListDevices";
  std::string ProgName = "tetherkit-usbmux";
  std::string ClientVersionString = "tetherkit-usbmux-0.0.1";
};
QL_RECORD(ReadDevicesType, MessageType, ProgName, ClientVersionString)

struct ReadPair {
  std::string BundleID = "tetherkit.control";
  std::string ClientVersionString = "tetherkit-usbmux-0.0.1";
  std::string MessageType = "ReadPairRecord";
  std::string ProgName = "tetherkit-usbmux";
  uint32_t LibUSBMuxVersion = 3;
  std::string PairRecordID;
};
QL_RECORD(ReadPair, BundleID, ClientVersionString, MessageType, ProgName,
          (LibUSBMuxVersion, ql::PlistKey("kLibUSBMuxVersion")), PairRecordID)

struct PairRecordData {
  ql::plist::Bytes PairRecordData;
};
QL_RECORD(PairRecordData, PairRecordData)

QL_RECORD(DeviceProperties, ConnectionSpeed, ConnectionType, DeviceID, LocationID, ProductID, SerialNumber)
// Rsd is left out of the table: a provider is no property-list value.
QL_RECORD(DeviceEntry, DeviceID, MessageType, Properties, (Address, ql::NoPlist), (UserspaceTUN, ql::NoPlist),
          (UserspaceTUNHost, ql::NoPlist), (UserspaceTUNPort, ql::NoPlist))
QL_RECORD(DeviceList, DeviceList)
QL_RECORD(PairRecord, HostID, SystemBUID, HostCertificate, HostPrivateKey, DeviceCertificate, EscrowBag,
          WiFiMACAddress, RootCertificate, RootPrivateKey)

// The device port as it travels in PortNumber: its two bytes swapped (62078 -> 32498).
constexpr uint16_t SwapPort(uint16_t port) { return uint16_t((port << 8) | (port >> 8)); }

// The daemon address: kDefaultUsbmuxdSocket when USBMUXD_SOCKET_ADDRESS is unset or empty,
// "unix://" + value for a value without ':', else "tcp://" + value.
std::string GetUsbmuxdSocket();
// Splits "scheme://address"; anything but exactly two parts fails with "Needs scheme://address".
ql::Result<std::pair<std::string, std::string>> GetSocketTypeAndAddress(std::string_view address);

// One socket to the daemon. Requests and replies are matched by order alone. Every call that waits
// on the daemon ends when ctx ends, with ctx's error under the call's own text; the socket is then
// shut down (a connection whose call was given up is done).
class UsbMuxConnection {
 public:
  explicit UsbMuxConnection(std::unique_ptr<DeviceConnectionInterface> deviceConn);
  ~UsbMuxConnection();
  UsbMuxConnection(UsbMuxConnection&&) noexcept;
  UsbMuxConnection& operator=(UsbMuxConnection&&) noexcept;

  // Sends one message (a record or plist value) with the next tag (the first request has tag 1).
  template <typename T>
  ql::Status Send(const ql::Context& ctx, const T& message);
  // Sends already encoded payload bytes with the next tag.
  ql::Status SendBytes(const ql::Context& ctx, std::span<const uint8_t> payload, std::string_view what);
  // Reads one header and its payload.
  ql::Result<UsbMuxMessage> ReadMessage(const ql::Context& ctx);

  // Turns the socket into a pipe to `port` (host order) of the device.
  ql::Status Connect(const ql::Context& ctx, int64_t deviceID, uint16_t port);
  // Connect to lockdown; the socket goes into the returned connection (no session yet). This
  // UsbMuxConnection no longer holds it.
  ql::Result<LockDownConnection> ConnectLockdown(const ql::Context& ctx, int64_t deviceID);
  ql::Result<DeviceList> ListDevices(const ql::Context& ctx);
  ql::Result<PairRecord> ReadPair(const ql::Context& ctx, std::string_view udid);

  // Hands the socket to the caller; later Send/ReadMessage give end of stream, Close does nothing.
  std::unique_ptr<DeviceConnectionInterface> ReleaseDeviceConnection();
  ql::Status Close();

  uint32_t Tag() const { return tag_; }

 private:
  uint32_t tag_ = 0;
  std::unique_ptr<DeviceConnectionInterface> deviceConn_;
};

// A UsbMuxConnection on a fresh socket to GetUsbmuxdSocket().
ql::Result<UsbMuxConnection> NewUsbMuxConnectionSimple(const ql::Context& ctx);

// Package functions: each opens and closes its own daemon socket.
ql::Result<DeviceList> ListDevices(const ql::Context& ctx);
ql::Result<PairRecord> ReadPairRecord(const ql::Context& ctx, std::string_view udid);
// The entry of `udid` (or of the environment variable udid, or the first device), with the
// tunnel address and service-discovery provider set.
ql::Result<DeviceEntry> GetDeviceWithAddress(const ql::Context& ctx, std::string_view udid, std::string_view address,
                                             std::shared_ptr<RsdPortProvider> provider);

template <typename T>
ql::Status UsbMuxConnection::Send(const ql::Context& ctx, const T& message) {
  auto payload = ToPlistBytes(message);
  std::string what;
  if (ql::log::Enabled(ql::log::Level::kTrace)) what = ql::V(message);
  return SendBytes(ctx, payload, what);
}

}  // namespace ios
