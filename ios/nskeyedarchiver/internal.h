// The archiver's machinery: the object table, the two class tables, the collection serialisers and
// the decoders. Used by this module's sources and its tests; other modules use archiver.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ios/nskeyedarchiver/archiver.h"
#include "platform/plist/value.h"

namespace ios::nskeyedarchiver {

// The "$objects" list of an archive.
using Table = ql::plist::Array;

// ---- text helpers shared by the sources ----
std::string JsonString(std::string_view s);
std::string JsonBytes(const Bytes& b);
std::string JsonDict(const Dict& d);
// The plain text form of a property-list value (for error texts).
std::string PlistText(const ql::plist::Value& v);
// The kind of a property-list value with its article: "a string", "an array".
std::string KindOf(const ql::plist::Value& v);

// ---- encoding ----

// Appends what stands for the value and returns the index of the value's own entry.
using Encoder = ql::Result<size_t> (*)(const Value& value, Table& table);

// Class name to encoder; fixed once built.
const std::map<std::string, Encoder, std::less<>>& encodableClasses();

ql::Result<ql::plist::Dict> archiveObject(const Value& object);
// "NSKeyedArchiver Unsupported object: '%s' of type:%s"
ql::Error UnsupportedObject(const Value& v);
// A primitive as a property-list value (the caller checked IsPrimitive).
ql::plist::Value ToPlistPrimitive(const Value& v);
ql::Result<size_t> archive(const Value& value, Table& table);

// {"$classes": names, "$classname": names[0]}
ql::plist::Dict buildClassDict(std::initializer_list<std::string_view> names);

ql::Result<size_t> serializeArray(const List& values, Table& table);
ql::Result<size_t> serializeMutableArray(const List& values, Table& table);
ql::Result<size_t> serializeSet(const List& values, Table& table);
ql::Result<size_t> serializeMap(const Dict& dict, Table& table, ql::plist::Dict classDict);

ql::Result<size_t> archiveXcTestConfiguration(const Value& value, Table& table);
ql::Result<size_t> archiveNSUUID(const Value& value, Table& table);
ql::Result<size_t> archiveNSURL(const Value& value, Table& table);
ql::Result<size_t> archiveNSNull(const Value& value, Table& table);
ql::Result<size_t> archiveNSMutableDictionary(const Value& value, Table& table);
ql::Result<size_t> archiveXCTCapabilities(const Value& value, Table& table);
ql::Result<size_t> archiveStringSlice(const std::vector<std::string>& texts, Table& table);
ql::Result<size_t> archiveNSArray(const Value& value, Table& table);
ql::Result<size_t> archiveNSMutableArray(const Value& value, Table& table);
ql::Result<size_t> archiveNSSet(const Value& value, Table& table);
ql::Result<size_t> archiveXCTTestIdentifier(const Value& value, Table& table);
ql::Result<size_t> archiveXCTTestIdentifierSet(const Value& value, Table& table);

// ---- decoding ----

// Limits on what one archive may make us do.
inline constexpr int kMaxReferenceDepth = 200;
// Work units: each reference followed (or value converted) costs kReferenceCost plus the bytes it
// copies. An archive may spend kBaseBudget plus kBudgetPerInputByte for each byte it has, so plain
// archives (and those that share entries, as Apple's archiver shares equal texts) always fit, while
// one that refers to the same objects over and over cannot make us build more than a small
// multiple of its own size.
inline constexpr uint64_t kReferenceCost = 32;
inline constexpr uint64_t kBaseBudget = uint64_t(8) << 20;
inline constexpr uint64_t kBudgetPerInputByte = 48;

// The state of one Unarchive call: the table, the path being decoded (for error texts), the
// reference depth, the work budget and the entries currently being decoded (to refuse cycles).
// Faults are private exceptions caught at Unarchive's boundary.
class Unarchiver {
 public:
  Unarchiver(const Table& table, uint64_t budget);

  const Table& table() const { return table_; }

  // The entry a UID member points at; a fault for a non-UID or an index outside the table.
  const ql::plist::Value& Deref(const ql::plist::Value& ref);
  // The entry under `key` of obj, which must be a UID.
  const ql::plist::Value& DerefMember(const ql::plist::Dict& obj, std::string_view key);
  const ql::plist::Dict& DerefDict(const ql::plist::Dict& obj, std::string_view key);

  // Decodes the entry a UID names (primitives as themselves, collections, class objects).
  Value extractObject(const ql::plist::Value& ref);
  List extractObjects(const ql::plist::Value& refs);
  Dict extractDictionary(const ql::plist::Value& object);
  // "$classname" of the object's class.
  std::string_view resolveClass(const ql::plist::Dict& object);

  // Members read inline.
  uint64_t Unsigned(const ql::plist::Dict& obj, std::string_view key);
  int64_t SignedOrUnsigned(const ql::plist::Dict& obj, std::string_view key);
  double Float(const ql::plist::Dict& obj, std::string_view key);
  Bytes InlineBytes(const ql::plist::Dict& obj, std::string_view key);
  // A member that is a UID of a text entry.
  std::string RefText(const ql::plist::Dict& obj, std::string_view key);

  // A property-list value as a dynamic value, without following references.
  Value Raw(const ql::plist::Value& v);

  // Counts work; a fault when the archive asks for more than its budget.
  void Spend(uint64_t cost);

  // A structural fault: "<what>" with the current path.
  [[noreturn]] void Fault(std::string what);
  // A fault returned as it is, without the "Unarchive: " prefix.
  [[noreturn]] void Plain(ql::Error err);

  // Runs f; a fault inside (other than a limit) is set aside and `fallback` returned instead.
  template <typename T, typename F>
  T SetAside(F&& f, T fallback);

  // One step of the path shown in error texts.
  struct Step {
    int64_t index;          // entry of the object table, -1 for a member step
    std::string_view what;  // class or member name
  };
  class Scope {
   public:
    Scope(Unarchiver& u, Step s) : u_(u) { u_.path_.push_back(s); }
    ~Scope() { u_.path_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Unarchiver& u_;
  };

  std::string PathText() const;

 private:

  const Table& table_;
  uint64_t budget_;
  int depth_ = 0;
  std::vector<bool> active_;
  std::vector<Step> path_;
};

// Private faults; SetAside catches the first two, the boundary all three.
struct StructFault {
  std::string what;
};
struct PlainFault {
  ql::Error err;
};
struct LimitFault {
  std::string what;
};

template <typename T, typename F>
T Unarchiver::SetAside(F&& f, T fallback) {
  size_t depth = path_.size();
  try {
    return f();
  } catch (const StructFault&) {
  } catch (const PlainFault&) {
  }
  path_.resize(depth);
  return fallback;
}

// A decoder: (object dictionary, the archive's state) -> the decoded value.
using DecoderFn = Value (*)(const ql::plist::Dict& object, Unarchiver& u);

// Class name to decoder; fixed once built.
const std::map<std::string, DecoderFn, std::less<>>& decodableClasses();

bool isPrimitiveObject(const ql::plist::Value& v);
// A primitive entry as a dynamic value (non-negative integers as unsigned).
Value FromPrimitive(const ql::plist::Value& v);

Value NewNSDate(const ql::plist::Dict& object, Unarchiver& u);
Value NewNSError(const ql::plist::Dict& object, Unarchiver& u);
Value NewNSNullFromArchived(const ql::plist::Dict& object, Unarchiver& u);
Value NewNSUUIDFromBytes(const ql::plist::Dict& object, Unarchiver& u);
Value NewNSValue(const ql::plist::Dict& object, Unarchiver& u);
Value NewNSArray(const ql::plist::Dict& object, Unarchiver& u);
Value NewNSMutableData(const ql::plist::Dict& object, Unarchiver& u);
Value NewXCTestConfigurationFromBytes(const ql::plist::Dict& object, Unarchiver& u);
Value NewXCTCapabilities(const ql::plist::Dict& object, Unarchiver& u);
Value NewXCTTestIdentifier(const ql::plist::Dict& object, Unarchiver& u);
Value NewDTActivityTraceTapMessage(const ql::plist::Dict& object, Unarchiver& u);
Value NewDTKTraceTapMessage(const ql::plist::Dict& object, Unarchiver& u);
Value NewDTTapHeartbeatMessage(const ql::plist::Dict& object, Unarchiver& u);
Value NewDTTapMessage(const ql::plist::Dict& object, Unarchiver& u);
Value NewDTTapStatusMessage(const ql::plist::Dict& object, Unarchiver& u);
Value NewDTCPUClusterInfo(const ql::plist::Dict& object, Unarchiver& u);
Value NewXCTSourceCodeLocation(const ql::plist::Dict& object, Unarchiver& u);
Value NewXCTSourceCodeContext(const ql::plist::Dict& object, Unarchiver& u);
Value NewXCTIssue(const ql::plist::Dict& object, Unarchiver& u);
Value NewXCTAttachment(const ql::plist::Dict& object, Unarchiver& u);
Value NewXCActivityRecord(const ql::plist::Dict& object, Unarchiver& u);

// Milliseconds from 1970-01-01 to 2001-01-01 (UTC).
inline constexpr int64_t nsReferenceDate = 978307200000;
// The point in time for "NS.time" seconds since 2001; an error for NaN, infinities and times
// outside the years 1 to 9999.
ql::Result<NSDate> DateFromNSTime(double nsTime);

}  // namespace ios::nskeyedarchiver
