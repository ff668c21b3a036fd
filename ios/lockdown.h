// Lockdown, the device's control service on port 62078: sessions with the pair record (usually
// switched to TLS), device values, service start, and ConnectToService, which every service
// client uses to get a connected (and where asked, encrypted) byte connection to a device service.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ios/device_connection.h"
#include "ios/device_entry.h"
#include "ios/pair_record.h"
#include "ios/plist_codec.h"
#include "ios/usbmux.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/base/record.h"
#include "platform/plist/value.h"
#include "platform/semver/semver.h"

namespace ios {

inline constexpr std::string_view kLockdownLabel = "tetherkit.control";

struct startSessionRequest {
  std::string Label{kLockdownLabel};
  std::string ProtocolVersion = "2";
  std::string Request = "StartSession";
  std::string HostID;
  std::string SystemBUID;
};
QL_RECORD(startSessionRequest, Label, ProtocolVersion, Request, HostID, SystemBUID)

struct StartSessionResponse {
  bool EnableSessionSSL = false;
  std::string Request;
  std::string SessionID;
  std::string Error;
};
QL_RECORD(StartSessionResponse, EnableSessionSSL, Request, SessionID, Error)

struct stopSessionRequest {
  std::string Label{kLockdownLabel};
  std::string Request = "StopSession";
  std::string SessionID;
};
QL_RECORD(stopSessionRequest, Label, Request, SessionID)

struct valueRequest {
  std::string Label{kLockdownLabel};
  std::string Key;
  std::string Request = "GetValue";
  std::string Domain;
  std::optional<ql::plist::Value> Value;
};
QL_RECORD(valueRequest, Label, (Key, ql::OmitEmpty), Request, (Domain, ql::OmitEmpty), Value)

struct ValueResponse {
  std::string Key;
  std::string Request;
  std::string Error;
  std::string Domain;
  std::optional<ql::plist::Value> Value;
};
QL_RECORD(ValueResponse, Key, Request, Error, Domain, Value)

struct startServiceRequest {
  std::string Label{kLockdownLabel};
  std::string Request = "StartService";
  std::string Service;
};
QL_RECORD(startServiceRequest, Label, Request, Service)

struct StartServiceResponse {
  uint16_t Port = 0;
  std::string Request;
  std::string Service;
  bool EnableServiceSSL = false;
  std::string Error;
};
QL_RECORD(StartServiceResponse, Port, Request, Service, EnableServiceSSL, Error)

struct BasebandKeyHashInformationType {
  int64_t AKeyStatus = 0;
  ql::plist::Bytes SKeyHash;
  int64_t SKeyStatus = 0;
};
QL_RECORD(BasebandKeyHashInformationType, AKeyStatus, SKeyHash, SKeyStatus)

struct NonVolatileRAMType {
  ql::plist::Bytes AutoBoot;
  ql::plist::Bytes BacklightLevel;
  std::string BootArgs;
  ql::plist::Bytes Bootdelay;
  ql::plist::Bytes ComAppleSystemTz0Size;
  ql::plist::Bytes OblitBegins;
  ql::plist::Bytes Obliteration;
};
QL_RECORD(NonVolatileRAMType, (AutoBoot, ql::PlistKey("auto-boot")), (BacklightLevel, ql::PlistKey("backlight-level")),
          (BootArgs, ql::PlistKey("boot-args")), (Bootdelay, ql::PlistKey("bootdelay")),
          (ComAppleSystemTz0Size, ql::PlistKey("com.apple.System.tz0-size")),
          (OblitBegins, ql::PlistKey("oblit-begins")), (Obliteration, ql::PlistKey("obliteration")))

// The device's values, from a GetValue request without key.
struct AllValuesType {
  std::string ActivationState;
  bool ActivationStateAcknowledged = false;
  std::string BasebandActivationTicketVersion;
  int64_t BasebandCertId = 0;
  int64_t BasebandChipID = 0;
  BasebandKeyHashInformationType BasebandKeyHashInformation;
  std::string BasebandMasterKeyHash;
  ql::plist::Bytes BasebandRegionSKU;
  ql::plist::Bytes BasebandSerialNumber;
  std::string BasebandStatus;
  std::string BasebandVersion;
  std::string BluetoothAddress;
  int64_t BoardId = 0;
  bool BrickState = false;
  std::string BuildVersion;
  std::string CPUArchitecture;
  std::vector<ql::plist::Value> CarrierBundleInfoArray;
  int64_t CertID = 0;
  int64_t ChipID = 0;
  ql::plist::Bytes ChipSerialNo;
  std::string DeviceClass;
  std::string DeviceColor;
  std::string DeviceName;
  int64_t DieID = 0;
  std::string EthernetAddress;
  std::string FirmwareVersion;
  int64_t FusingStatus = 0;
  std::string HardwareModel;
  std::string HardwarePlatform;
  bool HasSiDP = false;
  bool HostAttached = false;
  std::string InternationalMobileEquipmentIdentity;
  std::string MLBSerialNumber;
  std::string MobileEquipmentIdentifier;
  std::string MobileSubscriberCountryCode;
  std::string MobileSubscriberNetworkCode;
  std::string ModelNumber;
  NonVolatileRAMType NonVolatileRAM;
  std::string PartitionType;
  bool PasswordProtected = false;
  ql::plist::Bytes PkHash;
  std::string ProductName;
  std::string ProductType;
  std::string ProductVersion;
  bool ProductionSOC = false;
  std::string ProtocolVersion;
  ql::plist::Bytes ProximitySensorCalibration;
  std::string RegionInfo;
  bool SBLockdownEverRegisteredKey = false;
  std::string SIMStatus;
  std::string SIMTrayStatus;
  std::string SerialNumber;
  ql::plist::Bytes SoftwareBehavior;
  std::string SoftwareBundleVersion;
  std::vector<int64_t> SupportedDeviceFamilies;
  bool TelephonyCapability = false;
  double TimeIntervalSince1970 = 0;
  std::string TimeZone;
  double TimeZoneOffsetFromUTC = 0;
  bool TrustedHostAttached = false;
  uint64_t UniqueChipID = 0;
  std::string UniqueDeviceID;
  bool UseRaptorCerts = false;
  bool Uses24HourClock = false;
  std::string WiFiAddress;
  std::string WirelessBoardSerialNumber;
  std::string kCTPostponementInfoPRIVersion;
  int64_t kCTPostponementInfoPRLName = 0;
  bool kCTPostponementInfoServiceProvisioningState = false;
  std::string kCTPostponementStatus;
};
QL_RECORD(AllValuesType, ActivationState, ActivationStateAcknowledged, BasebandActivationTicketVersion, BasebandCertId, BasebandChipID, BasebandKeyHashInformation, BasebandMasterKeyHash, BasebandRegionSKU, BasebandSerialNumber, BasebandStatus, BasebandVersion, BluetoothAddress, BoardId, BrickState, BuildVersion, CPUArchitecture, CarrierBundleInfoArray, CertID, ChipID, ChipSerialNo, DeviceClass, DeviceColor, DeviceName, DieID, EthernetAddress, FirmwareVersion, FusingStatus, HardwareModel, HardwarePlatform, HasSiDP, HostAttached, InternationalMobileEquipmentIdentity, MLBSerialNumber, MobileEquipmentIdentifier, MobileSubscriberCountryCode, MobileSubscriberNetworkCode, ModelNumber, NonVolatileRAM, PartitionType, PasswordProtected, PkHash, ProductName, ProductType, ProductVersion, ProductionSOC, ProtocolVersion, ProximitySensorCalibration, RegionInfo, SBLockdownEverRegisteredKey, SIMStatus, SIMTrayStatus, SerialNumber, SoftwareBehavior, SoftwareBundleVersion, SupportedDeviceFamilies, TelephonyCapability, TimeIntervalSince1970, TimeZone, TimeZoneOffsetFromUTC, TrustedHostAttached, UniqueChipID, UniqueDeviceID, UseRaptorCerts, Uses24HourClock, WiFiAddress, WirelessBoardSerialNumber, kCTPostponementInfoPRIVersion, kCTPostponementInfoPRLName, kCTPostponementInfoServiceProvisioningState, kCTPostponementStatus)

struct GetAllValuesResponse {
  std::string Request;
  AllValuesType Value;
};
QL_RECORD(GetAllValuesResponse, Request, Value)

// The services whose TLS is a handshake only, after which the connection carries plain bytes.
bool IsHandshakeOnlyService(std::string_view serviceName);

// A connection to lockdown, with or without a session. Used by one task at a time. Closed
// (session stopped, socket closed) by Close or when it goes. Every call that waits on the device
// ends when ctx ends, with ctx's error under the call's own text; the connection is then done.
// Closing never waits long on a silent device: StopSession runs under a short deadline of its own
// and is skipped once the stream has failed.
class LockDownConnection {
 public:
  explicit LockDownConnection(std::unique_ptr<DeviceConnectionInterface> deviceConnection);
  ~LockDownConnection();
  LockDownConnection(LockDownConnection&&) noexcept;
  LockDownConnection& operator=(LockDownConnection&&) noexcept;

  template <typename T>
  ql::Status Send(const ql::Context& ctx, const T& message) {
    auto frame = plistCodec_.Encode(message);
    if (!frame) {
      ql::log::Error("failed lockdown send", {{"error", frame.error().Message()}});
      return ql::Fail(std::move(frame).error());
    }
    return SendFrame(ctx, *frame);
  }
  // One reply, its property-list bytes undecoded.
  ql::Result<ql::plist::Bytes> ReadMessage(const ql::Context& ctx);

  ql::Result<StartSessionResponse> StartSession(const ql::Context& ctx, const PairRecord& pairRecord);
  // Sends StopSession when a session runs; results are ignored.
  void StopSession(const ql::Context& ctx);
  // StopSession bounded by kStopSessionTimeout (skipped once the stream failed), then the socket
  // is closed.
  ql::Status Close();

  // The reply's Value (absent when the reply does not decode or has none).
  ql::Result<std::optional<ql::plist::Value>> GetValue(const ql::Context& ctx, std::string_view key);
  ql::Result<GetAllValuesResponse> GetValues(const ql::Context& ctx);
  ql::Result<std::string> GetProductVersion(const ql::Context& ctx);
  ql::Result<StartServiceResponse> StartService(const ql::Context& ctx, std::string_view serviceName);

  DeviceConnectionInterface* Conn() { return deviceConnection_.get(); }
  void DisableSessionSSL();
  ql::Status EnableSessionSsl(const ql::Context& ctx, const PairRecord& pairRecord);
  ql::Status EnableSessionSslServerMode(const ql::Context& ctx, const PairRecord& pairRecord);

  const std::string& SessionID() const { return sessionID_; }

  // How long Close waits for the reply to StopSession.
  static constexpr std::chrono::milliseconds kStopSessionTimeout{1000};

 private:
  ql::Status SendFrame(const ql::Context& ctx, std::span<const uint8_t> frame);
  // Notes a failed exchange: the stream is then in no state to carry a StopSession.
  template <typename R>
  R Note(R result) {
    if (!result) failed_ = true;
    return result;
  }

  std::unique_ptr<DeviceConnectionInterface> deviceConnection_;
  std::string sessionID_;
  PlistCodec plistCodec_;
  bool failed_ = false;
};

// A new daemon socket, the pair record read on it, lockdown connected on it, and a session.
ql::Result<LockDownConnection> ConnectLockdownWithSession(const ql::Context& ctx, const DeviceEntry& device);

// Each opens and closes a session of its own.
ql::Result<GetAllValuesResponse> GetValues(const ql::Context& ctx, const DeviceEntry& device);
ql::Result<ql::plist::Dict> GetValuesPlist(const ql::Context& ctx, const DeviceEntry& device);
ql::Result<ql::SemVer> GetProductVersion(const ql::Context& ctx, const DeviceEntry& device);
ql::Result<StartServiceResponse> StartService(const ql::Context& ctx, const DeviceEntry& device,
                                              std::string_view serviceName);

// Starts the service and gives a connection to it: full TLS, handshake-only TLS or plain, as
// the device asks. The caller owns (and closes) the connection.
ql::Result<std::unique_ptr<DeviceConnectionInterface>> ConnectToService(const ql::Context& ctx,
                                                                        const DeviceEntry& device,
                                                                        std::string_view serviceName);

}  // namespace ios
