// The lockdown messages as records: the requests this system sends and the replies it reads.
// Apart from the client in lockdown.h, so code that only reads or writes the values does not
// pull in the connection, the codec and the daemon client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/record.h"
#include "platform/plist/value.h"

namespace ios {

// Sent as the Label of the requests below, naming this program to the device.
inline constexpr std::string_view kLockdownLabel = "tetherkit.control";

// HostID and SystemBUID are filled in from the pair record; the other members are constants of the
// message and keep their defaults.
struct startSessionRequest {
  std::string Label{kLockdownLabel};
  std::string ProtocolVersion = "2";
  std::string Request = "StartSession";
  std::string HostID;
  std::string SystemBUID;
};
// Lists the members that travel in the message. A member's name is its property-list key unless
// PlistKey gives another, so renaming a member changes what is sent or read.
QL_RECORD(startSessionRequest, Label, ProtocolVersion, Request, HostID, SystemBUID)

struct StartSessionResponse {
  // When true, the client must switch the connection to TLS before its next message. A reply
  // without the key leaves it false, and the connection stays plain.
  bool EnableSessionSSL = false;
  std::string Request;
  // Kept by the client once the session is fully up, and sent back in stopSessionRequest.
  std::string SessionID;
  // Empty on success; any text here makes StartSession fail with it.
  std::string Error;
};
QL_RECORD(StartSessionResponse, EnableSessionSSL, Request, SessionID, Error)

struct stopSessionRequest {
  std::string Label{kLockdownLabel};
  std::string Request = "StopSession";
  // The id that StartSession received. StopSession sends no request while it has none.
  std::string SessionID;
};
QL_RECORD(stopSessionRequest, Label, Request, SessionID)

struct valueRequest {
  std::string Label{kLockdownLabel};
  // Empty asks for all values. With "ProductVersion" here the reply holds just that one value.
  std::string Key;
  std::string Request = "GetValue";
  std::string Domain;
  // Left unset by the GetValue requests in the lockdown client.
  std::optional<ql::plist::Value> Value;
};
// OmitEmpty drops Key and Domain when they are empty, so a request for all values carries neither
// key instead of two empty strings.
QL_RECORD(valueRequest, Label, (Key, ql::OmitEmpty), Request, (Domain, ql::OmitEmpty), Value)

struct ValueResponse {
  std::string Key;
  std::string Request;
  std::string Error;
  std::string Domain;
  // Can hold a value of whatever type the key has, so the caller checks the type. Being optional,
  // it tells a missing value from an empty one.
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
  // The device port to connect to for the started service; 0 means that the reply gave none.
  uint16_t Port = 0;
  std::string Request;
  // May be empty; ConnectToService then goes by the name it asked for when choosing the kind of
  // TLS.
  std::string Service;
  // Asks for TLS on the service's own connection, independently of EnableSessionSSL, which
  // concerns the lockdown session.
  bool EnableServiceSSL = false;
  // Empty on success; StartService turns any other text into its error.
  std::string Error;
};
QL_RECORD(StartServiceResponse, Port, Request, Service, EnableServiceSSL, Error)

struct BasebandKeyHashInformationType {
  int64_t AKeyStatus = 0;
  // Raw bytes, unlike BasebandMasterKeyHash in AllValuesType, which is text.
  ql::plist::Bytes SKeyHash;
  int64_t SKeyStatus = 0;
};
QL_RECORD(BasebandKeyHashInformationType, AKeyStatus, SKeyHash, SKeyStatus)

struct NonVolatileRAMType {
  // The variables are held as raw bytes and not interpreted here, except BootArgs, which is text.
  ql::plist::Bytes AutoBoot;
  ql::plist::Bytes BacklightLevel;
  std::string BootArgs;
  ql::plist::Bytes Bootdelay;
  ql::plist::Bytes ComAppleSystemTz0Size;
  ql::plist::Bytes OblitBegins;
  ql::plist::Bytes Obliteration;
};
// These keys contain hyphens and dots or differ in case from the members, so each one is spelled
// out: AutoBoot is read from "auto-boot", and Bootdelay from "bootdelay".
QL_RECORD(NonVolatileRAMType, (AutoBoot, ql::PlistKey("auto-boot")), (BacklightLevel, ql::PlistKey("backlight-level")),
          (BootArgs, ql::PlistKey("boot-args")), (Bootdelay, ql::PlistKey("bootdelay")),
          (ComAppleSystemTz0Size, ql::PlistKey("com.apple.System.tz0-size")),
          (OblitBegins, ql::PlistKey("oblit-begins")), (Obliteration, ql::PlistKey("obliteration")))

// The device's values, from a GetValue request without key.
struct AllValuesType {
  // The members have defaults, so a value the device does not send reads as empty, false or 0 and
  // cannot be told from one sent as such. Where that matters, GetValuesPlist gives the dictionary
  // as it came.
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
  // The entries stay generic property-list values, with no record of their own.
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
  // Also available alone through GetProductVersion, which asks for this key and parses the text as
  // a version.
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
  // A double, so fractions survive; TimeZoneOffsetFromUTC is one as well.
  double TimeIntervalSince1970 = 0;
  std::string TimeZone;
  double TimeZoneOffsetFromUTC = 0;
  bool TrustedHostAttached = false;
  // Unsigned, unlike the other chip numbers here, so an identifier using the top bit does not turn
  // negative.
  uint64_t UniqueChipID = 0;
  std::string UniqueDeviceID;
  bool UseRaptorCerts = false;
  bool Uses24HourClock = false;
  std::string WiFiAddress;
  std::string WirelessBoardSerialNumber;
  // The leading k belongs to the key the device uses; these are ordinary members, not constants.
  std::string kCTPostponementInfoPRIVersion;
  int64_t kCTPostponementInfoPRLName = 0;
  bool kCTPostponementInfoServiceProvisioningState = false;
  std::string kCTPostponementStatus;
};
// A new value needs both a member above and an entry here. A member missing from this list would
// keep its default whatever the device sends.
QL_RECORD(AllValuesType, ActivationState, ActivationStateAcknowledged, BasebandActivationTicketVersion, BasebandCertId, BasebandChipID, BasebandKeyHashInformation, BasebandMasterKeyHash, BasebandRegionSKU, BasebandSerialNumber, BasebandStatus, BasebandVersion, BluetoothAddress, BoardId, BrickState, BuildVersion, CPUArchitecture, CarrierBundleInfoArray, CertID, ChipID, ChipSerialNo, DeviceClass, DeviceColor, DeviceName, DieID, EthernetAddress, FirmwareVersion, FusingStatus, HardwareModel, HardwarePlatform, HasSiDP, HostAttached, InternationalMobileEquipmentIdentity, MLBSerialNumber, MobileEquipmentIdentifier, MobileSubscriberCountryCode, MobileSubscriberNetworkCode, ModelNumber, NonVolatileRAM, PartitionType, PasswordProtected, PkHash, ProductName, ProductType, ProductVersion, ProductionSOC, ProtocolVersion, ProximitySensorCalibration, RegionInfo, SBLockdownEverRegisteredKey, SIMStatus, SIMTrayStatus, SerialNumber, SoftwareBehavior, SoftwareBundleVersion, SupportedDeviceFamilies, TelephonyCapability, TimeIntervalSince1970, TimeZone, TimeZoneOffsetFromUTC, TrustedHostAttached, UniqueChipID, UniqueDeviceID, UseRaptorCerts, Uses24HourClock, WiFiAddress, WirelessBoardSerialNumber, kCTPostponementInfoPRIVersion, kCTPostponementInfoPRLName, kCTPostponementInfoServiceProvisioningState, kCTPostponementStatus)

struct GetAllValuesResponse {
  std::string Request;
  // Left at its defaults when the reply does not decode, since GetValues decodes leniently and
  // reports only failures to send or read.
  AllValuesType Value;
};
QL_RECORD(GetAllValuesResponse, Request, Value)

}  // namespace ios
