/*
 * Gives the archive's class records their text and JSON forms, builds the test configuration sent
 * by the host, and writes records into an archive table. NewXCTestConfiguration collects settings
 * and nested records in an ordered dictionary, which archiveXcTestConfiguration later turns into
 * table entries. The encoders append to the shared table and return the index of the object, not
 * of its class or parts. They are reached through the table in encodableClasses and call back into
 * archive for nested values, so they count on entry 0 being the null marker.
 */
#include "ios/nskeyedarchiver/classes.h"

#include <fmt/format.h>

#include "ios/nskeyedarchiver/internal.h"
#include "ios/nskeyedarchiver/localtime.h"
#include "platform/base/format.h"

namespace ios::nskeyedarchiver {

// ---- text forms ----

std::string NSUUID::String() const {
  // A wrong length does not fail but gives a readable message in place of the UUID. The bytes 0a
  // and ff print as 0aff, followed by "got 2 bytes".
  if (uuidbytes.size() != 16) {
    return fmt::format("Failed converting {:02x} to uuid with invalid UUID (got {} bytes)",
                       fmt::join(uuidbytes, ""), uuidbytes.size());
  }
  return ql::Uuid::FromBytes(uuidbytes.data()).String();
}

std::string XCTTestIdentifier::String() const {
  return fmt::format("XCTTestIdentifier{{o:{} , c:{}}}", O, ql::V(C));
}

std::string NSDate::String() const {
  int64_t ms = Timestamp.time_since_epoch().count();
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  // Division truncates towards zero, so times before 1970 need a borrow. For -1500 ms, secs is -1
  // and frac -500; they become -2 and 500, which is the same instant with a positive fraction.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  LocalTime t = ToLocalTime(secs);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", t.year, t.month, t.day, t.hour,
                                t.minute, t.second);
  if (frac != 0) {
    // Padded to three digits before trailing zeros are removed, so 250 ms prints as .25 and 5 ms
    // as .005.
    std::string digits = fmt::format("{:03d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  int64_t off = t.offsetSeconds;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken out first so that the divisions work on a positive number: -12600 seconds
  // prints as -0330.
  if (off < 0) off = -off;
  out += fmt::format(" {}{:02d}{:02d} {}", sign, off / 3600, (off / 60) % 60, t.zone);
  return out;
}

std::string NSError::Error() const {
  // Stays in place when UserInfo has no NSLocalizedDescription entry.
  std::string desc = "no description available";
  if (const Value* d = UserInfo.Find("NSLocalizedDescription")) desc = ql::V(*d);
  return fmt::format("{} (Error code: {}, Domain: {})", desc, ErrorCode, Domain);
}

// The last argument is ignored, so these four types have one text form whichever style the caller
// asks for.
void QlRender(std::string& out, const NSUUID& v, bool) { out += v.String(); }
void QlRender(std::string& out, const NSDate& v, bool) { out += v.String(); }
void QlRender(std::string& out, const NSError& v, bool) { out += v.Error(); }
void QlRender(std::string& out, const XCTTestIdentifier& v, bool) { out += v.String(); }

// ---- JSON of the exported fields ----

namespace {

std::string Json(const Value& v) { return ToJson(v); }
std::string Json(const Dict& d) { return JsonDict(d); }
std::string Json(const std::string& s) { return JsonString(s); }
std::string Json(const Bytes& b) { return JsonBytes(b); }
std::string Json(double d) { return ToJson(Value(d)); }
std::string Json(const std::chrono::sys_time<std::chrono::milliseconds>& t) {
  int64_t ms = t.time_since_epoch().count();
  int64_t secs = ms / 1000, frac = ms % 1000;
  // Makes the fraction positive by borrowing a second, as NSDate::String does, because the digits
  // are printed without a sign.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  LocalTime l = ToLocalTime(secs);
  std::string out = fmt::format("\"{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", l.year, l.month, l.day, l.hour,
                                l.minute, l.second);
  // A non-zero fraction has at least one non-zero digit, so the trimming loop stops before the
  // text runs empty.
  if (frac != 0) {
    std::string digits = fmt::format("{:03d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.' + digits;
  }
  int64_t off = l.offsetSeconds;
  // A zero offset is written as Z; others get a colon, so 19800 seconds gives +05:30.
  if (off == 0) return out + "Z\"";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}\"", sign, off / 3600, (off / 60) % 60);
}
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
std::string Json(T v) {
  return fmt::format("{}", v);
}
// Declared ahead of their bodies so that lists of records and records holding lists can call each
// other.
template <typename T>
std::string Json(const std::vector<T>& list);
template <ql::Record R>
std::string Json(const R& r);

template <typename T>
std::string Json(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += Json(list[i]);
  }
  return out + "]";
}

// Walks the record's fields and picks the Json overload by field type, so a field of a new type
// needs an overload that fits it. A record with no exported field gives {}.
template <ql::Record R>
std::string Json(const R& r) {
  std::string out = "{";
  bool first = true;
  ql::ForEachField<R>([&](const auto& f) {
    // Only fields whose name starts upper case are exported.
    if (f.name[0] < 'A' || f.name[0] > 'Z') return;
    // The comma depends on what has been written, not on the field position, so skipped fields
    // leave no stray comma.
    if (!first) out += ',';
    first = false;
    out += JsonString(f.name);
    out += ':';
    out += Json(f.Get(r));
  });
  return out + "}";
}

}  // namespace

// Defined here rather than in a header, so other source files can link only against the types
// instantiated below.
template <typename T>
void RenderObject(std::string& out, const T& v, bool plus) {
  ql::Render(out, v, plus);
}

template <typename T>
std::string JsonObject(const T& v) {
  return Json(v);
}

// Generates both templates for one record type. A new record that is rendered or turned into JSON
// elsewhere must be added to this list, or the link fails.
#define QL_NSKA_INSTANTIATE(T)                                         \
  template void RenderObject<T>(std::string&, const T&, bool plus); \
  template std::string JsonObject<T>(const T&);
QL_NSKA_INSTANTIATE(XCTestConfiguration)
QL_NSKA_INSTANTIATE(NSUUID)
QL_NSKA_INSTANTIATE(NSURL)
QL_NSKA_INSTANTIATE(NSNull)
QL_NSKA_INSTANTIATE(NSMutableDictionary)
QL_NSKA_INSTANTIATE(XCTCapabilities)
QL_NSKA_INSTANTIATE(NSArray)
QL_NSKA_INSTANTIATE(NSMutableArray)
QL_NSKA_INSTANTIATE(NSSet)
QL_NSKA_INSTANTIATE(XCTTestIdentifier)
QL_NSKA_INSTANTIATE(XCTTestIdentifierSet)
QL_NSKA_INSTANTIATE(NSDate)
QL_NSKA_INSTANTIATE(NSError)
QL_NSKA_INSTANTIATE(NSValue)
QL_NSKA_INSTANTIATE(DTCPUClusterInfo)
QL_NSKA_INSTANTIATE(DTActivityTraceTapMessage)
QL_NSKA_INSTANTIATE(DTKTraceTapMessage)
QL_NSKA_INSTANTIATE(DTTapHeartbeatMessage)
QL_NSKA_INSTANTIATE(DTTapMessage)
QL_NSKA_INSTANTIATE(DTTapStatusMessage)
QL_NSKA_INSTANTIATE(XCTSourceCodeLocation)
QL_NSKA_INSTANTIATE(XCTSourceCodeContext)
QL_NSKA_INSTANTIATE(XCTIssue)
QL_NSKA_INSTANTIATE(XCTAttachment)
QL_NSKA_INSTANTIATE(XCActivityRecord)
QL_NSKA_INSTANTIATE(PartiallyExtractedXcTestConfig)
#undef QL_NSKA_INSTANTIATE

// ---- building the host's objects ----

namespace {

// Leftmost match of ((?P<module>[^.]+)\.)?(?P<class>[^/]+)(/(?P<method>[^.]+))? in name: the
// class and method groups (the module group is matched but not used). False when nothing matches.
bool MatchTestName(std::string_view name, std::string_view& cls, std::string_view& method) {
  const size_t n = name.size();
  // Tries each start position in turn and stops at the first that yields a class. For
  // "Mod.Class/testA", position 0 finds the dot, the class starts at 4, and the results are Class
  // and testA.
  for (size_t p = 0; p < n; ++p) {
    size_t q = std::string_view::npos;
    if (name[p] != '.') {
      size_t dot = name.find('.', p);
      // The module part needs text before the dot and a character other than a slash after it. It
      // may contain a slash itself, so "a/b.c" gives the class c and no method.
      if (dot != std::string_view::npos && dot + 1 < n && name[dot + 1] != '/') q = dot + 1;
    }
    if (q == std::string_view::npos) {
      // A class cannot start with a slash, so leading slashes are skipped: "/Foo" matches from
      // position 1 and gives Foo.
      if (name[p] == '/') continue;
      q = p;
    }
    size_t slash = name.find('/', q);
    size_t classEnd = slash == std::string_view::npos ? n : slash;
    cls = name.substr(q, classEnd - q);
    method = {};
    // The method needs at least one character that is not a dot, so "Class/" yields the class
    // alone. It ends at the next dot: "Mod.Class/test.x" gives test.
    if (slash != std::string_view::npos && slash + 1 < n && name[slash + 1] != '.') {
      size_t dot = name.find('.', slash + 1);
      size_t methodEnd = dot == std::string_view::npos ? n : dot;
      method = name.substr(slash + 1, methodEnd - slash - 1);
    }
    return true;
  }
  return false;
}

}  // namespace

// Makes one identifier for each name, in order and with duplicates kept. "Mod.Class/testA" gives O
// 2 with the components Class and testA, while "Class" gives O 3 with one component. The module is
// dropped.
std::vector<XCTTestIdentifier> createTestIdentifierSet(std::string_view /*productModuleName*/,
                                                       const std::vector<std::string>& tests) {
  std::vector<XCTTestIdentifier> out;
  out.reserve(tests.size());
  for (const auto& name : tests) {
    std::string_view cls, method;
    XCTTestIdentifier id;
    if (!MatchTestName(name, cls, method)) {
      // Nothing to split (an empty name, or only slashes): the name is the one component.
      id.O = 3;
      id.C = {name};
    } else if (method.empty()) {
      id.O = 3;
      id.C = {std::string(cls)};
    } else {
      id.O = 2;
      id.C = {std::string(cls), std::string(method)};
    }
    out.push_back(std::move(id));
  }
  return out;
}

// Keeps each name whole, module included, unlike the split identifiers. Repeated names are not
// merged.
NSSet createTestsSet(const std::vector<std::string>& tests) {
  NSSet set;
  set.Objects.reserve(tests.size());
  for (const auto& t : tests) set.Objects.emplace_back(t);
  return set;
}

// Copies the raw bytes, so the record does not depend on the lifetime of the argument.
NSUUID NewNSUUID(const ql::Uuid& uuid) {
  const auto& b = uuid.Bytes();
  return NSUUID{Bytes(b.begin(), b.end())};
}

namespace {

XCTTestIdentifierSet IdentifierSet(const std::vector<std::string>& tests) {
  XCTTestIdentifierSet set;
  // The loop keeps the returned vector alive until it ends, so the identifiers can be moved out of
  // it. The first argument is not used by the callee.
  for (auto& id : createTestIdentifierSet("", tests)) set.Identifiers.Values.emplace_back(std::move(id));
  return set;
}

}  // namespace

XCTestConfiguration NewXCTestConfiguration(std::string_view productModuleName, const ql::Uuid& sessionIdentifier,
                                           std::string_view targetApplicationBundleID,
                                           std::string_view targetApplicationPath, std::string_view testBundleURL,
                                           const std::optional<std::vector<std::string>>& testsToRun,
                                           const std::optional<std::vector<std::string>>& testsToSkip, bool isXCTest,
                                           const ql::SemVer& version) {
  // UID 0 refers to the null marker that archiveObject puts first in the table, so these settings
  // are written as present but null.
  const Value null = Uid{0};
  Dict c;
  // The three application keys go in together or not at all. If either the bundle ID or the path
  // is empty, the module name is left out too, and the keys are absent rather than null.
  if (!targetApplicationBundleID.empty() && !targetApplicationPath.empty()) {
    c.Set("productModuleName", productModuleName);
    c.Set("targetApplicationBundleID", targetApplicationBundleID);
    c.Set("targetApplicationPath", targetApplicationPath);
  }
  c.Set("aggregateStatisticsBeforeCrash", Dict{{"XCSuiteRecordsKey", Dict{}}});
  // The framework path changes at major version 17: 16 gets the /Developer path and 17 the
  // /System/Developer one.
  c.Set("automationFrameworkPath", version.Major() < 17
                                       ? "/Developer/Library/PrivateFrameworks/XCTAutomationSupport.framework"
                                       : "/System/Developer/Library/PrivateFrameworks/XCTAutomationSupport.framework");
  c.Set("baselineFileRelativePath", null);
  c.Set("baselineFileURL", null);
  c.Set("defaultTestExecutionTimeAllowance", null);
  c.Set("disablePerformanceMetrics", false);
  c.Set("emitOSLogs", false);
  c.Set("gatherLocalizableStringsData", false);
  // The inverse of isXCTest, so a plain unit test run turns UI testing setup off.
  c.Set("initializeForUITesting", !isXCTest);
  c.Set("maximumTestExecutionTimeAllowance", null);
  c.Set("randomExecutionOrderingSeed", null);
  c.Set("reportActivities", true);
  c.Set("reportResultsToIDE", true);
  c.Set("sessionIdentifier", NewNSUUID(sessionIdentifier));
  c.Set("systemAttachmentLifetime", int64_t(attachmentLifetimeDeleteAlways));
  c.Set("testApplicationUserOverrides", null);
  c.Set("testBundleRelativePath", null);
  c.Set("testBundleURL", NSURL{std::string(testBundleURL)});
  c.Set("testExecutionOrdering", int64_t(0));
  c.Set("testsDrivenByIDE", false);
  c.Set("testsMustRunOnMainThread", true);
  c.Set("testTimeoutsEnabled", false);
  c.Set("treatMissingBaselinesAsFailures", false);
  c.Set("userAttachmentLifetime", int64_t(attachmentLifetimeKeepAlways));
  c.Set("preferredScreenCaptureFormat", int64_t(2));
  Dict caps;
  for (const char* name : {"expected failure test capability", "test case run configurations",
                           "test timeout capability", "test iterations", "request diagnostics for specific devices",
                           "delayed attachment transfer", "skipped test capability",
                           "daemon container sandbox extension", "ubiquitous test identifiers",
                           "XCTIssue capability"}) {
    caps.Set(name, true);
  }
  c.Set("IDECapabilities", XCTCapabilities{std::move(caps)});
  // A missing list leaves out both keys, while a list that is present but empty still writes two
  // empty sets. The same holds for the skip list below.
  if (testsToRun) {
    c.Set("testsToRun", createTestsSet(*testsToRun));
    // The same names are given in two forms, whole in testsToRun and split into components here,
    // so both must be built from one list.
    c.Set("testIdentifiersToRun", IdentifierSet(*testsToRun));
  }
  if (testsToSkip) {
    c.Set("testsToSkip", createTestsSet(*testsToSkip));
    c.Set("testIdentifiersToSkip", IdentifierSet(*testsToSkip));
  }
  return XCTestConfiguration{std::move(c)};
}

// ---- class encoders ----

namespace {

// Builds a UID for any table index; the encoders use it for members as well as for classes.
ql::plist::Value ClassRef(size_t index) { return ql::plist::Uid{uint64_t(index)}; }

template <typename T>
const T& Expect(const Value& v) {
  // The table dispatches on the class name, so the record is always of this type.
  return *v.As<T>();
}

}  // namespace

// The reference to L + 1 is written before that entry exists, so the class must be the very next
// append. Anything added in between would shift the index.
ql::Result<size_t> archiveNSUUID(const Value& value, Table& table) {
  const auto& u = Expect<NSUUID>(value);
  size_t L = table.size();
  ql::plist::Dict obj;
  obj.Set("NS.uuidbytes", u.uuidbytes);
  obj.Set("$class", ClassRef(L + 1));
  table.emplace_back(std::move(obj));
  table.emplace_back(buildClassDict({"NSUUID", "NSObject"}));
  return L;
}

// Occupies three entries in a row: with L at 5, the object is 5, its class 6 and the URL text 7.
// The appends must keep this order. NS.base points to the null marker.
ql::Result<size_t> archiveNSURL(const Value& value, Table& table) {
  const auto& u = Expect<NSURL>(value);
  size_t L = table.size();
  ql::plist::Dict obj;
  obj.Set("NS.base", ClassRef(0));
  obj.Set("$class", ClassRef(L + 1));
  obj.Set("NS.relative", ClassRef(L + 2));
  table.emplace_back(std::move(obj));
  table.emplace_back(buildClassDict({"NSURL", "NSObject"}));
  table.emplace_back("file://" + u.Path);
  return L;
}

// Writes a real object with a class, which differs from the UID 0 reference used for null
// settings.
ql::Result<size_t> archiveNSNull(const Value&, Table& table) {
  size_t L = table.size();
  ql::plist::Dict obj;
  obj.Set("$class", ClassRef(L + 1));
  table.emplace_back(std::move(obj));
  table.emplace_back(buildClassDict({"NSNull", "NSObject"}));
  return L;
}

ql::Result<size_t> archiveNSMutableDictionary(const Value& value, Table& table) {
  return serializeMap(Expect<NSMutableDictionary>(value).internalDict, table,
                      buildClassDict({"NSMutableDictionary", "NSDictionary", "NSObject"}));
}

// The inner dictionary is archived first, and its size is not known beforehand, so the wrapper's
// index M is taken afterwards. With one capability added at index 1, the dictionary and its parts
// fill 1 to 4, the wrapper is 5 and its class 6.
ql::Result<size_t> archiveXCTCapabilities(const Value& value, Table& table) {
  size_t L = TRY(serializeMap(Expect<XCTCapabilities>(value).CapabilitiesDictionary, table,
                              buildClassDict({"NSDictionary", "NSObject"})));
  size_t M = table.size();
  ql::plist::Dict obj;
  obj.Set("capabilities-dictionary", ClassRef(L));
  obj.Set("$class", ClassRef(M + 1));
  table.emplace_back(std::move(obj));
  table.emplace_back(buildClassDict({"XCTCapabilities", "NSObject"}));
  // Returns the wrapper; returning L would make the parent refer to the bare dictionary.
  return M;
}

// Wraps each text in a Value so that serializeArray can store it, giving an NSArray of string
// entries.
ql::Result<size_t> archiveStringSlice(const std::vector<std::string>& texts, Table& table) {
  List list;
  list.reserve(texts.size());
  for (const auto& t : texts) list.emplace_back(t);
  return serializeArray(list, table);
}

ql::Result<size_t> archiveNSArray(const Value& value, Table& table) {
  return serializeArray(Expect<NSArray>(value).Values, table);
}

ql::Result<size_t> archiveNSMutableArray(const Value& value, Table& table) {
  return serializeMutableArray(Expect<NSMutableArray>(value).Values, table);
}

// Members are written in list order and duplicates are not removed.
ql::Result<size_t> archiveNSSet(const Value& value, Table& table) {
  return serializeSet(Expect<NSSet>(value).Objects, table);
}

// Here the class comes first and the object last. With two components added at index 1, the class
// is 1, the component array 2, its class 3, the texts 4 and 5, and the object, whose index is
// returned, 6.
ql::Result<size_t> archiveXCTTestIdentifier(const Value& value, Table& table) {
  const auto& id = Expect<XCTTestIdentifier>(value);
  size_t L = table.size();
  table.emplace_back(buildClassDict({"XCTTestIdentifier", "NSObject"}));
  size_t components = TRY(archiveStringSlice(id.C, table));
  size_t M = table.size();
  ql::plist::Dict obj;
  obj.Set("c", ClassRef(components));
  obj.Set("o", id.O);
  obj.Set("$class", ClassRef(L));
  table.emplace_back(std::move(obj));
  return M;
}

// Archives the identifiers as a mutable array and then wraps it, so the index returned is the
// wrapper's and not the array's.
ql::Result<size_t> archiveXCTTestIdentifierSet(const Value& value, Table& table) {
  size_t L = TRY(serializeMutableArray(Expect<XCTTestIdentifierSet>(value).Identifiers.Values, table));
  size_t M = table.size();
  ql::plist::Dict obj;
  obj.Set("identifiers", ClassRef(L));
  obj.Set("$class", ClassRef(M + 1));
  table.emplace_back(std::move(obj));
  table.emplace_back(buildClassDict({"XCTTestIdentifierSet", "NSObject"}));
  return M;
}

// Works in two passes: the first writes plain settings inline and reserves a place for archived
// ones, the second archives those and fills in their UIDs. Table entries therefore follow the
// order of kArchivedKeys, while the dictionary follows the configuration.
ql::Result<size_t> archiveXcTestConfiguration(const Value& value, Table& table) {
  static constexpr std::string_view kArchivedKeys[] = {
      "aggregateStatisticsBeforeCrash", "automationFrameworkPath", "productModuleName", "sessionIdentifier",
      "targetApplicationBundleID", "targetApplicationPath", "testBundleURL", "testsToRun", "testsToSkip",
      "testIdentifiersToRun", "testIdentifiersToSkip", "IDECapabilities"};
  // Lists, dictionaries and records are accepted only under these keys, so a new setting that
  // holds one must be added to kArchivedKeys.
  auto archived = [](std::string_view key) {
    for (auto k : kArchivedKeys)
      if (k == key) return true;
    return false;
  };
  auto isNullRef = [](const Value& v) { return v.AsUid() != nullptr && v.AsUid()->value == 0; };

  const auto& cfg = Expect<XCTestConfiguration>(value);
  size_t L = table.size();
  // Holds the place of the configuration object, because its members are appended after it and
  // their indexes are not known yet.
  table.emplace_back(ql::plist::Dict{});
  table.emplace_back(buildClassDict({"XCTestConfiguration", "NSObject"}));

  // The written dictionary keeps the configuration's key order; archived members become UIDs.
  ql::plist::Dict written;
  for (const auto& [key, v] : cfg.contents) {
    if (archived(key) && !isNullRef(v)) {
      // A temporary UID that the second loop replaces. A null value does not come this way: it is
      // written below as its own UID 0 and skipped in that loop.
      written.Set(key, ClassRef(0));
      continue;
    }
    if (const Uid* u = v.AsUid()) {
      written.Set(key, *u);
    } else if (v.IsPrimitive()) {
      written.Set(key, ToPlistPrimitive(v));
    } else {
      // A container or record under a key outside kArchivedKeys ends the whole archive with an
      // error rather than being dropped silently.
      return ql::Fail(UnsupportedObject(v));
    }
  }
  for (auto key : kArchivedKeys) {
    const Value* v = cfg.contents.Find(key);
    // Optional keys such as testsToRun may be missing from the configuration, and then no entry is
    // made for them.
    if (v == nullptr || isNullRef(*v)) continue;
    size_t index = TRY(archive(*v, table));
    written.Set(std::string(key), ClassRef(index));
  }
  written.Set("$class", ClassRef(L + 1));
  // Assigned by index after the nested archive calls, since they may have moved the table's
  // storage.
  table[L] = std::move(written);
  return L;
}

}  // namespace ios::nskeyedarchiver
