/*
 * Turns dictionaries from an archive's object table into the typed objects of classes.h. The table
 * at the end maps an archived class name to its decoder, which takes the dictionary and the
 * Unarchiver holding the state of the call. Decoders read inline members directly and follow UID
 * members through the Unarchiver, which brings nested objects back through extractObjects and
 * extractDictionary. A fault leaves the decoder as an exception unless SetAside replaces the
 * affected part with an empty value; a limit fault passes through SetAside too. Bytes and texts
 * copied here by hand are charged with Spend before the copy.
 */
#include <cmath>

#include <fmt/format.h>

#include "ios/nskeyedarchiver/internal.h"

namespace ios::nskeyedarchiver {

namespace pl = ql::plist;

namespace {

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z in milliseconds since 1970.
constexpr double kEarliestMs = -62135596800000.0;
// Both limits are whole numbers below 2^53, so a double holds them exactly and the range check has
// no rounding at its edges.
constexpr double kLatestMs = 253402300799999.0;

// Fault does not return, so the final dereference is reached only when the conversion gave a date.
NSDate ReadDate(const pl::Dict& object, Unarchiver& u) {
  double t = u.Float(object, "NS.time");
  auto date = DateFromNSTime(t);
  if (!date) u.Fault(date.error().Message());
  return *date;
}

// Returns the concrete struct, not a Value, so that ReadContext can nest it directly. The path
// takes two hops: "file-url" names a URL dictionary, whose "NS.relative" names the text. The line
// number is stored inline.
XCTSourceCodeLocation ReadLocation(const pl::Dict& loc, Unarchiver& u) {
  XCTSourceCodeLocation out;
  const pl::Dict& url = u.DerefDict(loc, "file-url");
  out.FileUrl.Path = u.RefText(url, "NS.relative");
  out.LineNumber = u.Unsigned(loc, "line-number");
  return out;
}

XCTSourceCodeContext ReadContext(const pl::Dict& ctx, Unarchiver& u) {
  return XCTSourceCodeContext{ReadLocation(u.DerefDict(ctx, "location"), u)};
}

// Shared by the tap message decoders, which differ only in the type they wrap around this
// dictionary.
Dict TapPlist(const pl::Dict& object, Unarchiver& u) {
  return u.extractDictionary(u.DerefMember(object, "DTTapMessagePlist"));
}

// extractAttachmentPayload: bytes as they are, the bytes of an NSData object, else nothing.
Bytes extractAttachmentPayload(const pl::Value& entry, Unarchiver& u) {
  if (const Bytes* b = entry.AsData()) {
    u.Spend(b->size());
    return *b;
  }
  const pl::Dict* obj = entry.AsDict();
  if (obj == nullptr) return {};
  // A class that cannot be resolved becomes an empty name, which fails the comparison below and
  // gives an empty payload, so the rest of the attachment survives.
  std::string_view cls = u.SetAside([&] { return u.resolveClass(*obj); }, std::string_view());
  if (cls != "NSMutableData" && cls != "NSData") return {};
  const pl::Value* data = obj->Find("NS.data");
  if (data == nullptr || data->AsData() == nullptr) return {};
  u.Spend(data->AsData()->size());
  return *data->AsData();
}

}  // namespace

ql::Result<NSDate> DateFromNSTime(double nsTime) {
  if (!std::isfinite(nsTime)) return ql::Fail(ql::Errorf("NS.time {} is not a finite number", nsTime));
  double ms = nsTime * 1000 + double(nsReferenceDate);
  // A finite input can still overflow in the scaling: 1e306 seconds becomes infinity and is
  // refused here. The check must precede the cast, because converting an out-of-range double to
  // int64_t is undefined.
  if (!(ms >= kEarliestMs && ms <= kLatestMs))
    return ql::Fail(ql::Errorf("NS.time {} lies outside the years 1 to 9999", nsTime));
  NSDate d;
  // The cast drops any fraction of a millisecond. For example, 1.5 seconds gives 1500 +
  // 978307200000 = 978307201500.
  d.Timestamp = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(int64_t(ms)));
  return d;
}

Value NewNSDate(const pl::Dict& object, Unarchiver& u) { return ReadDate(object, u); }

Value NewNSError(const pl::Dict& object, Unarchiver& u) {
  NSError e;
  e.ErrorCode = u.SignedOrUnsigned(object, "NSCode");
  e.Domain = u.RefText(object, "NSDomain");
  // The dereference sits inside the lambda, so a missing user info is tolerated like an
  // undecodable one: the error keeps its code and domain with an empty UserInfo.
  e.UserInfo = u.SetAside([&] { return u.extractDictionary(u.DerefMember(object, "NSUserInfo")); }, Dict{});
  return e;
}

Value NewNSNullFromArchived(const pl::Dict&, Unarchiver&) { return NSNull{}; }

Value NewNSUUIDFromBytes(const pl::Dict& object, Unarchiver& u) {
  return NSUUID{u.InlineBytes(object, "NS.uuidbytes")};
}

// "NS.rectval" must be a reference, but an entry that is not a string just leaves NSRectval empty.
Value NewNSValue(const pl::Dict& object, Unarchiver& u) {
  NSValue v;
  const pl::Value& rect = u.DerefMember(object, "NS.rectval");
  if (const std::string* s = rect.AsString()) {
    u.Spend(s->size());
    v.NSRectval = *s;
  }
  v.NSSpecial = u.Unsigned(object, "NS.special");
  return v;
}

// All or nothing: a missing "NS.objects" or a fault in one element yields an empty list, not the
// elements decoded before it.
Value NewNSArray(const pl::Dict& object, Unarchiver& u) {
  NSArray a;
  a.Values = u.SetAside(
      [&] {
        const pl::Value* members = object.Find("NS.objects");
        if (members == nullptr) u.Fault("missing member \"NS.objects\"");
        return u.extractObjects(*members);
      },
      List{});
  return a;
}

// Absent or non-data content decodes to empty bytes instead of a fault.
Value NewNSMutableData(const pl::Dict& object, Unarchiver& u) {
  const pl::Value* data = object.Find("NS.data");
  if (data == nullptr || data->AsData() == nullptr) return Bytes{};
  u.Spend(data->AsData()->size());
  return *data->AsData();
}

// Resolves one level only: a UID member is replaced by its entry, and UIDs inside that entry are
// left unfollowed, so this loop cannot run into a reference cycle.
Value NewXCTestConfigurationFromBytes(const pl::Dict& object, Unarchiver& u) {
  PartiallyExtractedXcTestConfig c;
  for (const auto& [key, member] : object) {
    // Index -1 marks a member step, so a fault below names the key in its path.
    Unarchiver::Scope s(u, {-1, key});
    c.values.Set(key, member.AsUid() != nullptr ? u.Raw(u.Deref(member)) : u.Raw(member));
  }
  return c;
}

Value NewXCTCapabilities(const pl::Dict& object, Unarchiver& u) {
  return XCTCapabilities{u.extractDictionary(u.DerefMember(object, "capabilities-dictionary"))};
}

// The "c" array itself must exist, or the decoder faults. Trouble inside it, such as a component
// that is not text, empties C as a whole, and O is still read.
Value NewXCTTestIdentifier(const pl::Dict& object, Unarchiver& u) {
  XCTTestIdentifier id;
  const pl::Dict& array = u.DerefDict(object, "c");
  id.C = u.SetAside(
      [&] {
        const pl::Value* members = array.Find("NS.objects");
        if (members == nullptr) u.Fault("missing member \"NS.objects\"");
        std::vector<std::string> texts;
        for (auto& v : u.extractObjects(*members)) {
          if (v.AsString() == nullptr) u.Fault(fmt::format("test identifier component is a {}", TypeName(v)));
          texts.push_back(*v.AsString());
        }
        return texts;
      },
      std::vector<std::string>{});
  id.O = u.Unsigned(object, "o");
  return id;
}

Value NewDTActivityTraceTapMessage(const pl::Dict& object, Unarchiver& u) {
  return DTActivityTraceTapMessage{TapPlist(object, u)};
}
Value NewDTKTraceTapMessage(const pl::Dict& object, Unarchiver& u) { return DTKTraceTapMessage{TapPlist(object, u)}; }
Value NewDTTapHeartbeatMessage(const pl::Dict& object, Unarchiver& u) {
  return DTTapHeartbeatMessage{TapPlist(object, u)};
}
Value NewDTTapMessage(const pl::Dict& object, Unarchiver& u) { return DTTapMessage{TapPlist(object, u)}; }
Value NewDTTapStatusMessage(const pl::Dict& object, Unarchiver& u) { return DTTapStatusMessage{TapPlist(object, u)}; }

Value NewDTCPUClusterInfo(const pl::Dict& object, Unarchiver& u) {
  DTCPUClusterInfo c;
  c.ClusterID = u.Unsigned(object, "_clusterID");
  c.ClusterFlags = u.Unsigned(object, "_clusterFlags");
  return c;
}

Value NewXCTSourceCodeLocation(const pl::Dict& object, Unarchiver& u) { return ReadLocation(object, u); }

Value NewXCTSourceCodeContext(const pl::Dict& object, Unarchiver& u) { return ReadContext(object, u); }

Value NewXCTIssue(const pl::Dict& object, Unarchiver& u) {
  XCTIssue i;
  i.RuntimeIssueSeverity = u.Unsigned(object, "runtimeIssueSeverity");
  i.DetailedDescription = u.RefText(object, "detailed-description");
  i.CompactDescription = u.RefText(object, "compact-description");
  i.SourceCodeContext = ReadContext(u.DerefDict(object, "source-code-context"), u);
  return i;
}

Value NewXCTAttachment(const pl::Dict& object, Unarchiver& u) {
  XCTAttachment a;
  a.lifetime = u.Unsigned(object, "lifetime");
  a.UniformTypeIdentifier = u.RefText(object, "uniformTypeIdentifier");
  a.fileNameOverride = u.RefText(object, "fileNameOverride");
  a.Name = u.RefText(object, "name");
  const pl::Value& ts = u.DerefMember(object, "timestamp");
  // Unlike "NS.time" in a date, this timestamp is a reference to a table entry, and it is kept as
  // the raw number without conversion to a date.
  if (ts.AsReal() == nullptr) u.Fault(fmt::format("member \"timestamp\" refers to {}, expected a real", KindOf(ts)));
  a.Timestamp = *ts.AsReal();
  a.userInfo = u.SetAside([&] { return u.extractDictionary(u.DerefMember(object, "userInfo")); }, Dict{});
  a.Payload = extractAttachmentPayload(u.DerefMember(object, "payload"), u);
  return a;
}

Value NewXCActivityRecord(const pl::Dict& object, Unarchiver& u) {
  XCActivityRecord r;
  // An entry that is not a dictionary leaves the default Timestamp, 1970-01-01, while a dictionary
  // with an unusable time faults the whole record.
  if (const pl::Dict* finish = u.DerefMember(object, "finish").AsDict()) r.Finish = ReadDate(*finish, u);
  if (const pl::Dict* start = u.DerefMember(object, "start").AsDict()) r.Start = ReadDate(*start, u);
  r.UUID.uuidbytes = u.InlineBytes(u.DerefDict(object, "uuid"), "NS.uuidbytes");
  r.Title = u.RefText(object, "title");
  r.ActivityType = u.RefText(object, "activityType");
  // Calling the decoder directly skips the class lookup, so the container's own class name is not
  // checked. The result always holds an NSArray, which makes the As below non-null, and list must
  // outlive the reference taken from it.
  Value list = NewNSArray(u.DerefDict(object, "attachments"), u);
  const NSArray& array = *list.As<NSArray>();
  for (size_t i = 0; i < array.Values.size(); ++i) {
    const XCTAttachment* a = array.Values[i].As<XCTAttachment>();
    // An element that decoded to another type faults the record, whereas one that failed to decode
    // has already emptied the list in NewNSArray.
    if (a == nullptr)
      u.Fault(fmt::format("attachment {} is a {}, not an XCTAttachment", i, TypeName(array.Values[i])));
    r.Attachments.push_back(*a);
  }
  return r;
}

// Several names may share a decoder, and the result then has the decoder's type:
// "DTSysmonTapMessage" yields a DTActivityTraceTapMessage and "XCTMutableIssue" an XCTIssue. The
// transparent std::less<> lets find take a string_view without building a string.
const std::map<std::string, DecoderFn, std::less<>>& decodableClasses() {
  // SetupDecoders: built on first use, read-only afterwards.
  static const std::map<std::string, DecoderFn, std::less<>> table = {
      {"DTActivityTraceTapMessage", &NewDTActivityTraceTapMessage},
      {"DTSysmonTapMessage", &NewDTActivityTraceTapMessage},
      {"NSError", &NewNSError},
      {"NSNull", &NewNSNullFromArchived},
      {"NSDate", &NewNSDate},
      {"XCTestConfiguration", &NewXCTestConfigurationFromBytes},
      {"DTTapHeartbeatMessage", &NewDTTapHeartbeatMessage},
      {"XCTCapabilities", &NewXCTCapabilities},
      {"NSUUID", &NewNSUUIDFromBytes},
      {"XCActivityRecord", &NewXCActivityRecord},
      {"XCTAttachment", &NewXCTAttachment},
      {"DTKTraceTapMessage", &NewDTKTraceTapMessage},
      {"NSValue", &NewNSValue},
      {"NSArray", &NewNSArray},
      {"XCTTestIdentifier", &NewXCTTestIdentifier},
      {"DTTapStatusMessage", &NewDTTapStatusMessage},
      {"DTTapMessage", &NewDTTapMessage},
      {"DTCPUClusterInfo", &NewDTCPUClusterInfo},
      {"XCTIssue", &NewXCTIssue},
      {"XCTMutableIssue", &NewXCTIssue},
      {"XCTSourceCodeContext", &NewXCTSourceCodeContext},
      {"XCTSourceCodeLocation", &NewXCTSourceCodeLocation},
      {"NSMutableData", &NewNSMutableData},
  };
  return table;
}

}  // namespace ios::nskeyedarchiver
