// Objects of the archived Foundation, XCTest and instruments classes: those the host writes and
// those the device sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ios/nskeyedarchiver/value.h"
#include "platform/base/error.h"
#include "platform/base/record.h"
#include "platform/semver/semver.h"
#include "platform/uuid/uuid.h"

namespace ios::nskeyedarchiver {

inline constexpr uint64_t attachmentLifetimeKeepAlways = 0;
inline constexpr uint64_t attachmentLifetimeDeleteOnSuccess = 1;
inline constexpr uint64_t attachmentLifetimeDeleteAlways = 2;

// ---- classes the host archives ----

struct XCTestConfiguration {
  static constexpr std::string_view kClassName = "XCTestConfiguration";
  Dict contents;
  bool operator==(const XCTestConfiguration&) const = default;
};

struct NSUUID {
  static constexpr std::string_view kClassName = "NSUUID";
  Bytes uuidbytes;  // 16 when made here; as received when decoded
  // The canonical lower-case text, or "Failed converting %x to uuid with %+v" when not 16 bytes.
  std::string String() const;
  bool operator==(const NSUUID&) const = default;
};

struct NSURL {
  static constexpr std::string_view kClassName = "NSURL";
  std::string Path;
  bool operator==(const NSURL&) const = default;
};

struct NSNull {
  static constexpr std::string_view kClassName = "NSNull";
  std::string Class = "NSNull";
  bool operator==(const NSNull&) const = default;
};

struct NSMutableDictionary {
  static constexpr std::string_view kClassName = "NSMutableDictionary";
  Dict internalDict;
  bool operator==(const NSMutableDictionary&) const = default;
};

struct XCTCapabilities {
  static constexpr std::string_view kClassName = "XCTCapabilities";
  Dict CapabilitiesDictionary;
  bool operator==(const XCTCapabilities&) const = default;
};

struct NSArray {
  static constexpr std::string_view kClassName = "NSArray";
  List Values;
  bool operator==(const NSArray&) const = default;
};

struct NSMutableArray {
  static constexpr std::string_view kClassName = "NSMutableArray";
  List Values;
  bool operator==(const NSMutableArray&) const = default;
};

struct NSSet {
  static constexpr std::string_view kClassName = "NSSet";
  List Objects;
  bool operator==(const NSSet&) const = default;
};

struct XCTTestIdentifier {
  static constexpr std::string_view kClassName = "XCTTestIdentifier";
  uint64_t O = 0;               // 2: class and method, 3: class only
  std::vector<std::string> C;   // components: class, then method
  // "XCTTestIdentifier{o:%d , c:%v}"
  std::string String() const;
  bool operator==(const XCTTestIdentifier&) const = default;
};

struct XCTTestIdentifierSet {
  static constexpr std::string_view kClassName = "XCTTestIdentifierSet";
  NSMutableArray Identifiers;  // of XCTTestIdentifier
  bool operator==(const XCTTestIdentifierSet&) const = default;
};

// ---- classes the device sends ----

struct NSDate {
  static constexpr std::string_view kClassName = "NSDate";
  std::chrono::sys_time<std::chrono::milliseconds> Timestamp{};
  // "2006-01-02 15:04:05.999999999 -0700 MST" in the local time zone.
  std::string String() const;
  bool operator==(const NSDate&) const = default;
};

struct NSError {
  static constexpr std::string_view kClassName = "NSError";
  // Apple's error codes are signed (NSInteger); negative codes are common.
  int64_t ErrorCode = 0;
  std::string Domain;
  Dict UserInfo;
  // "%v (Error code: %d, Domain: %s)" with the localized description or "no description available".
  std::string Error() const;
  ql::Error AsError() const { return ql::Error(Error()); }
  bool operator==(const NSError&) const = default;
};

struct NSValue {
  static constexpr std::string_view kClassName = "NSValue";
  uint64_t NSSpecial = 0;
  std::string NSRectval;
  bool operator==(const NSValue&) const = default;
};

struct DTCPUClusterInfo {
  static constexpr std::string_view kClassName = "DTCPUClusterInfo";
  uint64_t ClusterID = 0;
  uint64_t ClusterFlags = 0;
  bool operator==(const DTCPUClusterInfo&) const = default;
};

struct DTActivityTraceTapMessage {
  static constexpr std::string_view kClassName = "DTActivityTraceTapMessage";
  Dict DTTapMessagePlist;
  bool operator==(const DTActivityTraceTapMessage&) const = default;
};
struct DTKTraceTapMessage {
  static constexpr std::string_view kClassName = "DTKTraceTapMessage";
  Dict DTTapMessagePlist;
  bool operator==(const DTKTraceTapMessage&) const = default;
};
struct DTTapHeartbeatMessage {
  static constexpr std::string_view kClassName = "DTTapHeartbeatMessage";
  Dict DTTapMessagePlist;
  bool operator==(const DTTapHeartbeatMessage&) const = default;
};
struct DTTapMessage {
  static constexpr std::string_view kClassName = "DTTapMessage";
  Dict DTTapMessagePlist;
  bool operator==(const DTTapMessage&) const = default;
};
struct DTTapStatusMessage {
  static constexpr std::string_view kClassName = "DTTapStatusMessage";
  Dict DTTapMessagePlist;
  bool operator==(const DTTapStatusMessage&) const = default;
};

struct XCTSourceCodeLocation {
  static constexpr std::string_view kClassName = "XCTSourceCodeLocation";
  NSURL FileUrl;  // Path is the stored "NS.relative" text
  uint64_t LineNumber = 0;
  bool operator==(const XCTSourceCodeLocation&) const = default;
};

struct XCTSourceCodeContext {
  static constexpr std::string_view kClassName = "XCTSourceCodeContext";
  XCTSourceCodeLocation Location;
  bool operator==(const XCTSourceCodeContext&) const = default;
};

struct XCTIssue {
  static constexpr std::string_view kClassName = "XCTIssue";
  uint64_t RuntimeIssueSeverity = 0;
  std::string DetailedDescription;
  std::string CompactDescription;
  XCTSourceCodeContext SourceCodeContext;
  bool operator==(const XCTIssue&) const = default;
};

struct XCTAttachment {
  static constexpr std::string_view kClassName = "XCTAttachment";
  uint64_t lifetime = 0;
  std::string UniformTypeIdentifier;
  std::string fileNameOverride;
  Bytes Payload;
  double Timestamp = 0;
  std::string Name;
  Dict userInfo;
  bool operator==(const XCTAttachment&) const = default;
};

struct XCActivityRecord {
  static constexpr std::string_view kClassName = "XCActivityRecord";
  NSDate Finish;
  NSDate Start;
  std::string Title;
  NSUUID UUID;
  std::string ActivityType;
  std::vector<XCTAttachment> Attachments;
  bool operator==(const XCActivityRecord&) const = default;
};

// The device's view of a configuration: members with UIDs replaced by the entries they name.
struct PartiallyExtractedXcTestConfig {
  static constexpr std::string_view kClassName = "PartiallyExtractedXcTestConfig";
  Dict values;
  bool operator==(const PartiallyExtractedXcTestConfig&) const = default;
};

// Field tables (the renderer shows these records as "{v1 v2}", with names under %+v).
QL_RECORD(XCTestConfiguration, contents)
QL_RECORD(NSUUID, uuidbytes)
QL_RECORD(NSURL, Path)
QL_RECORD(NSNull, Class)
QL_RECORD(NSMutableDictionary, internalDict)
QL_RECORD(XCTCapabilities, CapabilitiesDictionary)
QL_RECORD(NSArray, Values)
QL_RECORD(NSMutableArray, Values)
QL_RECORD(NSSet, Objects)
QL_RECORD(XCTTestIdentifier, O, C)
QL_RECORD(XCTTestIdentifierSet, Identifiers)
QL_RECORD(NSDate, Timestamp)
QL_RECORD(NSError, ErrorCode, Domain, UserInfo)
QL_RECORD(NSValue, NSSpecial, NSRectval)
QL_RECORD(DTCPUClusterInfo, ClusterID, ClusterFlags)
QL_RECORD(DTActivityTraceTapMessage, DTTapMessagePlist)
QL_RECORD(DTKTraceTapMessage, DTTapMessagePlist)
QL_RECORD(DTTapHeartbeatMessage, DTTapMessagePlist)
QL_RECORD(DTTapMessage, DTTapMessagePlist)
QL_RECORD(DTTapStatusMessage, DTTapMessagePlist)
QL_RECORD(XCTSourceCodeLocation, FileUrl, LineNumber)
QL_RECORD(XCTSourceCodeContext, Location)
QL_RECORD(XCTIssue, RuntimeIssueSeverity, DetailedDescription, CompactDescription, SourceCodeContext)
QL_RECORD(XCTAttachment, lifetime, UniformTypeIdentifier, fileNameOverride, Payload, Timestamp, Name, userInfo)
QL_RECORD(XCActivityRecord, Finish, Start, Title, UUID, ActivityType, Attachments)
QL_RECORD(PartiallyExtractedXcTestConfig, values)

// %v forms of the classes with a text of their own (the others render as records).
void QlRender(std::string& out, const NSUUID& v, bool plus);
void QlRender(std::string& out, const NSDate& v, bool plus);
void QlRender(std::string& out, const NSError& v, bool plus);
void QlRender(std::string& out, const XCTTestIdentifier& v, bool plus);

// ---- building the host's objects ----

// The configuration handed to the test runner. sessionIdentifier names the session; the test lists
// may be absent (an empty list counts as given); isXCTest is true for a plain XCTest bundle;
// only version's major number is used.
XCTestConfiguration NewXCTestConfiguration(std::string_view productModuleName, const ql::Uuid& sessionIdentifier,
                                           std::string_view targetApplicationBundleID,
                                           std::string_view targetApplicationPath, std::string_view testBundleURL,
                                           const std::optional<std::vector<std::string>>& testsToRun,
                                           const std::optional<std::vector<std::string>>& testsToSkip, bool isXCTest,
                                           const ql::SemVer& version);

// One identifier per test name ("Module.Class/method", "Class/method", "Class"), in order.
std::vector<XCTTestIdentifier> createTestIdentifierSet(std::string_view productModuleName,
                                                       const std::vector<std::string>& tests);
// The names as an NSSet of texts.
NSSet createTestsSet(const std::vector<std::string>& tests);

NSUUID NewNSUUID(const ql::Uuid& uuid);

}  // namespace ios::nskeyedarchiver
