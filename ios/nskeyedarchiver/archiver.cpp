/*
 * Turns dynamic values into Apple keyed archives and back. When writing, archiveObject starts a
 * flat object table and archive appends to it recursively; a serializer returns the index of its
 * object, and parents refer to children by UID. When reading, Unarchive decodes the property list,
 * checks the outer dictionary and lets one Unarchiver follow the UIDs from the roots. That
 * Unarchiver carries a shared work budget, a nesting depth, marks for entries in progress and a
 * path for error texts. Its faults travel as exceptions and become error results in Unarchive.
 */
#include "ios/nskeyedarchiver/archiver.h"

#include <fmt/format.h>

#include "ios/nskeyedarchiver/internal.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/plist/plist.h"

namespace ios::nskeyedarchiver {

namespace pl = ql::plist;

// ---- archiving ----

pl::Dict buildClassDict(std::initializer_list<std::string_view> names) {
  // The first name is the class itself and the rest are its ancestors in order, so {"NSSet",
  // "NSObject"} gives the $classname NSSet and both names in $classes. The list must not be empty,
  // because its first element is dereferenced below.
  pl::Array classes;
  classes.reserve(names.size());
  for (auto n : names) classes.emplace_back(n);
  pl::Dict d;
  d.Set("$classes", std::move(classes));
  d.Set("$classname", *names.begin());
  return d;
}

ql::Error UnsupportedObject(const Value& v) {
  return ql::Errorf("NSKeyedArchiver Unsupported object: '{}' of type:{}", ToText(v), TypeName(v));
}

// The accessors are dereferenced unchecked because the kind has just been matched. A kind with no
// plain form gives an empty plist value rather than an error, so callers test IsPrimitive first.
pl::Value ToPlistPrimitive(const Value& v) {
  switch (v.kind()) {
    case Kind::Int32:
      return pl::Value(int64_t(*v.AsInt32()));
    case Kind::Int64:
      return pl::Value(*v.AsInt64());
    case Kind::Uint64:
      return pl::Value(*v.AsUint64());
    case Kind::Float64:
      return pl::Value(*v.AsFloat64());
    case Kind::Bool:
      return pl::Value(*v.AsBool());
    case Kind::String:
      return pl::Value(*v.AsString());
    case Kind::Bytes:
      return pl::Value(*v.AsBytes());
    default:
      return pl::Value();
  }
}

namespace {

pl::Value Ref(size_t index) { return pl::Uid{uint64_t(index)}; }

// Reserves entry L for the object and L + 1 for its class before archiving the members, so both
// indexes are known early. With one entry in the table and two strings to store, the object is 1,
// the class 2, the strings 3 and 4, and the result is 1.
ql::Result<size_t> serializeList(const List& values, Table& table, pl::Dict classDict) {
  size_t L = table.size();
  table.emplace_back(pl::Dict{});
  table.emplace_back(std::move(classDict));
  pl::Array refs;
  refs.reserve(values.size());
  // A member may itself be a container that appends many entries, so its index has to come from
  // archive and cannot be computed from its position in the list.
  for (const auto& v : values) refs.push_back(Ref(TRY(archive(v, table))));
  pl::Dict obj;
  obj.Set("$class", Ref(L + 1));
  obj.Set("NS.objects", std::move(refs));
  // The placeholder is filled by index, because the table has grown since it was added and a
  // reference taken then might no longer be valid.
  table[L] = std::move(obj);
  return L;
}

}  // namespace

ql::Result<size_t> serializeArray(const List& values, Table& table) {
  return serializeList(values, table, buildClassDict({"NSArray", "NSObject"}));
}

ql::Result<size_t> serializeMutableArray(const List& values, Table& table) {
  return serializeList(values, table, buildClassDict({"NSMutableArray", "NSArray", "NSObject"}));
}

ql::Result<size_t> serializeSet(const List& values, Table& table) {
  return serializeList(values, table, buildClassDict({"NSSet", "NSObject"}));
}

// Uses the same reserved pair of entries as serializeList. A two-key dictionary of plain values
// added at index 1 puts its class at 2, the keys at 3 and 4 and the values at 5 and 6.
ql::Result<size_t> serializeMap(const Dict& dict, Table& table, pl::Dict classDict) {
  size_t L = table.size();
  table.emplace_back(pl::Dict{});
  table.emplace_back(std::move(classDict));
  pl::Array keys, values;
  keys.reserve(dict.size());
  values.reserve(dict.size());
  // Both loops walk the same unchanged dictionary, which is what pairs the key at position i with
  // the value at position i. The reader relies on that pairing.
  for (const auto& [k, v] : dict) keys.push_back(Ref(TRY(archive(Value(k), table))));
  for (const auto& [k, v] : dict) values.push_back(Ref(TRY(archive(v, table))));
  pl::Dict obj;
  obj.Set("$class", Ref(L + 1));
  obj.Set("NS.keys", std::move(keys));
  obj.Set("NS.objects", std::move(values));
  table[L] = std::move(obj);
  return L;
}

// Decides which object classes can be written; an object whose class name is not a key here ends
// in UnsupportedObject. The transparent comparator std::less<> allows lookups without building a
// std::string.
const std::map<std::string, Encoder, std::less<>>& encodableClasses() {
  // SetupEncoders: built on first use, read-only afterwards.
  static const std::map<std::string, Encoder, std::less<>> table = {
      {"XCTestConfiguration", &archiveXcTestConfiguration},
      {"NSUUID", &archiveNSUUID},
      {"NSURL", &archiveNSURL},
      {"NSNull", &archiveNSNull},
      {"NSMutableDictionary", &archiveNSMutableDictionary},
      {"XCTCapabilities", &archiveXCTCapabilities},
      {"NSArray", &archiveNSArray},
      {"NSMutableArray", &archiveNSMutableArray},
      {"NSSet", &archiveNSSet},
      {"XCTTestIdentifier", &archiveXCTTestIdentifier},
      {"XCTTestIdentifierSet", &archiveXCTTestIdentifierSet},
  };
  return table;
}

// Appends the value and whatever it contains, and returns the index of its own entry. Nothing is
// shared: equal values met twice get separate entries. After an error the table may hold
// half-built entries and must be dropped.
ql::Result<size_t> archive(const Value& value, Table& table) {
  if (value.IsPrimitive()) {
    table.push_back(ToPlistPrimitive(value));
    return table.size() - 1;
  }
  if (const List* l = value.AsList()) return serializeArray(*l, table);
  if (const Dict* d = value.AsDict()) return serializeMap(*d, table, buildClassDict({"NSDictionary", "NSObject"}));
  if (value.AsObject() != nullptr) {
    const auto& encoders = encodableClasses();
    // Container encoders call back into archive for their members, so the recursion runs through
    // this table as well.
    if (auto it = encoders.find(value.ClassName()); it != encoders.end()) return it->second(value, table);
  }
  return ql::Fail(UnsupportedObject(value));
}

ql::Result<pl::Dict> archiveObject(const Value& object) {
  Table table;
  // Entry 0 is taken by the null marker before anything else is added, so UID 0 can stand for null
  // and the first archived entry lands at 1. The encoders that write UID 0 depend on this.
  table.emplace_back("$null");
  size_t root = TRY(archive(object, table));
  pl::Dict top;
  top.Set("root", Ref(root));
  pl::Dict d;
  d.Reserve(4);
  // verifyCorrectArchiver compares against the same constant, so changing it also changes which
  // archives Unarchive accepts.
  d.Set("$version", versionValue);
  d.Set("$archiver", "NSKeyedArchiver");
  d.Set("$top", std::move(top));
  d.Set("$objects", std::move(table));
  return d;
}

ql::Result<Bytes> ArchiveBin(const Value& object) { return pl::EncodeBinary(pl::Value(TRY(archiveObject(object)))); }

ql::Result<std::string> ArchiveXML(const Value& object) {
  return pl::EncodeXML(pl::Value(TRY(archiveObject(object))));
}

// ---- unarchiving ----

bool isPrimitiveObject(const pl::Value& v) {
  // Decides whether an entry is decoded on the spot. UIDs, arrays and dictionaries fall to the
  // default because they need further work.
  switch (v.kind()) {
    case pl::Kind::Bool:
    case pl::Kind::Signed:
    case pl::Kind::Unsigned:
    case pl::Kind::Real:
    case pl::Kind::String:
    case pl::Kind::Data:
      return true;
    default:
      return false;
  }
}

Value FromPrimitive(const pl::Value& v) {
  switch (v.kind()) {
    case pl::Kind::Bool:
      return *v.AsBool();
    case pl::Kind::Signed: {
      int64_t i = *v.AsSigned();
      // A non-negative signed integer becomes unsigned, so 5 gives uint64 5 while -5 stays int64.
      // Integer dictionary keys depend on this, since extractDictionary looks for uint64 only.
      if (i >= 0) return uint64_t(i);
      return i;
    }
    case pl::Kind::Unsigned:
      return *v.AsUnsigned();
    case pl::Kind::Real:
      return *v.AsReal();
    case pl::Kind::String:
      return *v.AsString();
    case pl::Kind::Data:
      return *v.AsData();
    default:
      return Value();
  }
}

namespace {

// The length-dependent part of the cost charged to the budget; kinds of fixed size add nothing
// beyond the flat charge.
uint64_t PrimitiveSize(const pl::Value& v) {
  if (const auto* s = v.AsString()) return s->size();
  if (const auto* b = v.AsData()) return b->size();
  return 0;
}

// Sets decode through the same path as arrays and also become a List, in stored order and with
// duplicates kept.
bool isArrayObject(std::string_view cls) {
  return cls == "NSArray" || cls == "NSMutableArray" || cls == "NSSet" || cls == "NSMutableSet";
}
bool isDictionaryObject(std::string_view cls) { return cls == "NSDictionary" || cls == "NSMutableDictionary"; }
bool isNSMutableDataObject(std::string_view cls) { return cls == "NSMutableData"; }
bool isNSMutableString(std::string_view cls) { return cls == "NSMutableString"; }


void AppendPlistText(std::string& out, const pl::Value& v, int depth) {
  constexpr size_t kMaxText = 512;
  // Stops the recursion once the text is over the limit, so a huge archive is not walked to the
  // end for one message.
  if (out.size() > kMaxText) return;
  if (const pl::Array* a = v.AsArray()) {
    // Four levels are spelled out and a container below them is abbreviated, so five nested arrays
    // print as [[[[[...]]]]].
    if (depth >= 4) {
      out += "[...]";
      return;
    }
    out += '[';
    for (size_t i = 0; i < a->size() && out.size() <= kMaxText; ++i) {
      if (i > 0) out += ' ';
      AppendPlistText(out, (*a)[i], depth + 1);
    }
    out += ']';
  } else if (const pl::Dict* d = v.AsDict()) {
    if (depth >= 4) {
      out += "map[...]";
      return;
    }
    out += "map[";
    bool first = true;
    for (const auto& [k, m] : *d) {
      if (out.size() > kMaxText) break;
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      AppendPlistText(out, m, depth + 1);
    }
    out += ']';
  } else {
    out += ql::PlusV(v);
  }
  // An inner call may already have cut the text and added dots, leaving 515 characters. Cutting
  // again to 512 here drops those dots and any bracket added since, so the result ends in a single
  // "...".
  if (out.size() > kMaxText) {
    out.resize(kMaxText);
    out += "...";
  }
}

}  // namespace

// Nested values are cut short: the text goes into error messages, whatever the archive holds.
std::string PlistText(const pl::Value& v) {
  std::string out;
  AppendPlistText(out, v, 0);
  return out;
}

// "a string", "an array", ...
std::string KindOf(const pl::Value& v) {
  std::string name = pl::KindName(v.kind());
  // Handled apart because the vowel rule below would give "an uid".
  if (name == "uid") return "a UID";
  return (std::string_view("aeiou").find(name[0]) != std::string_view::npos ? "an " : "a ") + name;
}

// Keeps one in-progress flag for each table entry, so an index that passed the range check in
// Deref is also valid for active_.
Unarchiver::Unarchiver(const Table& table, uint64_t budget)
    : table_(table), budget_(budget), active_(table.size(), false) {}

// Joins the open steps from the outermost inward, for example: at $objects[1] (NSDictionary) >
// "NS.keys" > $objects[4]. A negative index marks a step that is a member name rather than a table
// entry.
std::string Unarchiver::PathText() const {
  if (path_.empty()) return "at the archive's top level";
  std::string out = "at ";
  bool first = true;
  for (const auto& s : path_) {
    if (!first) out += " > ";
    first = false;
    if (s.index >= 0) {
      out += fmt::format("$objects[{}]", s.index);
      if (!s.what.empty()) out += fmt::format(" ({})", s.what);
    } else {
      out += fmt::format("\"{}\"", s.what);
    }
  }
  return out;
}

// The path is turned into text before the throw, because unwinding closes the scopes that hold it.
void Unarchiver::Fault(std::string what) { throw StructFault{what + "\n" + PathText()}; }

// For errors that go to the caller as they are, without the path and without the "Unarchive: "
// prefix.
void Unarchiver::Plain(ql::Error err) { throw PlainFault{std::move(err)}; }

void Unarchiver::Spend(uint64_t cost) {
  // Compared before subtracting, since an unsigned budget would wrap around to a huge value. A
  // cost equal to what is left is still allowed.
  if (cost > budget_) throw LimitFault{"the archive expands to more than its work budget\n" + PathText()};
  budget_ -= cost;
}

// Gives the table entry itself, not a copy. The bounds check matters because the UID comes
// straight from the archive.
const pl::Value& Unarchiver::Deref(const pl::Value& ref) {
  const Uid* uid = ref.AsUid();
  if (uid == nullptr) Fault(fmt::format("reference is {}, not a UID", KindOf(ref)));
  if (uid->value >= table_.size())
    Fault(fmt::format("reference {} outside the object table of {} entries", uid->value, table_.size()));
  return table_[uid->value];
}

const pl::Value& Unarchiver::DerefMember(const pl::Dict& obj, std::string_view key) {
  const pl::Value* m = obj.Find(key);
  if (m == nullptr) Fault(fmt::format("missing member \"{}\"", key));
  // Adds the member name to the path for faults raised in Deref. The missing-member fault above
  // comes earlier because its message already names the key.
  Scope s(*this, {-1, key});
  return Deref(*m);
}

const pl::Dict& Unarchiver::DerefDict(const pl::Dict& obj, std::string_view key) {
  const pl::Value& e = DerefMember(obj, key);
  const pl::Dict* d = e.AsDict();
  if (d == nullptr) Fault(fmt::format("member \"{}\" refers to {}, not an object", key, KindOf(e)));
  return *d;
}

// Returns a view of the name held in the class entry, so it must not outlive the table. A missing
// or non-UID $class is a plain error, while a malformed class entry is a structural one.
std::string_view Unarchiver::resolveClass(const pl::Dict& object) {
  const pl::Value* ref = object.Find("$class");
  if (ref == nullptr || ref->AsUid() == nullptr)
    Plain(ql::Errorf("Could not find class for {}", ref == nullptr ? std::string("<nil>") : PlistText(*ref)));
  const pl::Value& entry = Deref(*ref);
  const pl::Dict* cd = entry.AsDict();
  if (cd == nullptr) Fault(fmt::format("class entry is {}, not a dictionary", KindOf(entry)));
  const pl::Value* name = cd->Find("$classname");
  if (name == nullptr || name->AsString() == nullptr) Fault("class entry has no text \"$classname\"");
  return *name->AsString();
}

namespace {

// Marks an entry as being decoded and counts the reference depth, undone on every way out.
class Enter {
 public:
  Enter(std::vector<bool>& active, int& depth, uint64_t index) : active_(active), depth_(depth), index_(index) {
    active_[index_] = true;
    ++depth_;
  }
  ~Enter() {
    active_[index_] = false;
    --depth_;
  }
  // A copy would run the destructor twice, lowering the depth once too often and clearing the mark
  // while the entry is still being decoded.
  Enter(const Enter&) = delete;
  Enter& operator=(const Enter&) = delete;

 private:
  std::vector<bool>& active_;
  int& depth_;
  uint64_t index_;
};

}  // namespace

// Follows one UID and decodes what it points to, going back through extractObjects,
// extractDictionary or a class decoder for nested references. Results are not cached, so an entry
// referenced twice is decoded twice.
Value Unarchiver::extractObject(const pl::Value& ref) {
  const pl::Value& entry = Deref(ref);
  // Deref has already faulted on anything but a UID within range, so AsUid() is not null here.
  uint64_t index = ref.AsUid()->value;
  // Charged for each reference, not once for each entry. Ten references to a 100-byte string cost
  // ten times 100 plus the flat charges, which bounds small archives that fan out into huge
  // results.
  Spend(kReferenceCost + PrimitiveSize(entry));
  // Plain entries hold no references, so they need no path step, mark or depth. UID 0 has no
  // special case: in an archive with "$null" at entry 0 it decodes to that text.
  if (isPrimitiveObject(entry)) return FromPrimitive(entry);
  const pl::Dict* obj = entry.AsDict();
  if (obj == nullptr) Plain(ql::Errorf("object not a dictionary: {}", PlistText(entry)));

  Scope step(*this, {int64_t(index), {}});
  // Only entries on the current path are marked, so this catches cycles but lets siblings share an
  // entry. It must run before Enter sets the mark for this one.
  if (active_[index]) throw LimitFault{fmt::format("object {} refers to itself", index) + "\n" + PathText()};
  if (depth_ >= kMaxReferenceDepth)
    throw LimitFault{fmt::format("references nested deeper than {}", kMaxReferenceDepth) + "\n" + PathText()};
  Enter enter(active_, depth_, index);

  std::string_view cls = resolveClass(*obj);
  // From here on, fault texts show the class beside the index; faults from resolveClass itself
  // show the index alone.
  path_.back().what = cls;
  if (isArrayObject(cls)) {
    const pl::Value* members = obj->Find("NS.objects");
    if (members == nullptr) Fault("missing member \"NS.objects\"");
    return extractObjects(*members);
  }
  if (isDictionaryObject(cls)) return extractDictionary(entry);
  // These two classes keep their content inside the object rather than behind a UID list, so it is
  // read with Raw.
  if (isNSMutableDataObject(cls) || isNSMutableString(cls)) {
    std::string_view key = isNSMutableString(cls) ? "NS.string" : "NS.data";
    const pl::Value* m = obj->Find(key);
    if (m == nullptr) Fault(fmt::format("missing member \"{}\"", key));
    return Raw(*m);
  }
  // decodeNonstandardObject
  const auto& decoders = decodableClasses();
  auto it = decoders.find(cls);
  if (it == decoders.end()) Plain(ql::Errorf("Unknown class:{}", cls));
  // The decoder is handed this Unarchiver, so its nested reads draw on the same budget, depth and
  // marks.
  return it->second(*obj, *this);
}

List Unarchiver::extractObjects(const pl::Value& refs) {
  // toUidList
  const pl::Array* list = refs.AsArray();
  if (list == nullptr) Fault(fmt::format("reference list is {}, not a list", KindOf(refs)));
  // The whole list is checked before the first member is decoded, so a stray non-UID costs no
  // decoding work.
  for (const auto& r : *list)
    if (r.AsUid() == nullptr) Fault(fmt::format("reference list holds {}, not a UID", KindOf(r)));
  List out;
  out.reserve(list->size());
  for (const auto& r : *list) out.push_back(extractObject(r));
  return out;
}

Dict Unarchiver::extractDictionary(const pl::Value& object) {
  const pl::Dict* obj = object.AsDict();
  if (obj == nullptr) Fault(fmt::format("dictionary object is {}", KindOf(object)));
  const pl::Value* keyRefs = obj->Find("NS.keys");
  if (keyRefs == nullptr) Fault("missing member \"NS.keys\"");
  const pl::Value* valueRefs = obj->Find("NS.objects");
  if (valueRefs == nullptr) Fault("missing member \"NS.objects\"");
  List keys, values;
  {
    // The braces close this step before the values are read, so a fault there is not reported
    // under NS.keys.
    Scope s(*this, {-1, "NS.keys"});
    keys = extractObjects(*keyRefs);
  }
  {
    Scope s(*this, {-1, "NS.objects"});
    values = extractObjects(*valueRefs);
  }
  Dict out;
  // Returns before the counts are compared, so an empty key list gives an empty dictionary
  // whatever NS.objects holds.
  if (keys.empty()) return out;
  // Too few values is a fault, because the loops below index values by key position. Surplus
  // values are decoded and then dropped.
  if (values.size() < keys.size()) Fault(fmt::format("{} values for {} keys", values.size(), keys.size()));
  // The first key settles the kind for the whole dictionary: later keys must match it or they
  // fault.
  if (keys[0].AsString() != nullptr) {
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string* k = keys[i].AsString();
      if (k == nullptr) Fault(fmt::format("dictionary key {} is a {}, not a text", i, TypeName(keys[i])));
      out.Set(*k, std::move(values[i]));
    }
    return out;
  }
  ql::log::Warn("non string key dict found, lazy decoding by converting keys to strings :-), fix later");
  for (size_t i = 0; i < keys.size(); ++i) {
    const uint64_t* k = keys[i].AsUint64();
    if (k == nullptr) Fault(fmt::format("dictionary key {} is a {}, not an unsigned integer", i, TypeName(keys[i])));
    // The number is wrapped in a type marker, so key 7 becomes the text uint64{7}.
    out.Set(fmt::format("uint64{{{}}}", *k), std::move(values[i]));
  }
  return out;
}

// Converts a value stored inline, without following references: a UID comes back as a Uid. Nesting
// counts towards the same depth limit as references do.
Value Unarchiver::Raw(const pl::Value& v) {
  if (depth_ >= kMaxReferenceDepth)
    throw LimitFault{"values nested too deeply\n" + PathText()};
  Spend(kReferenceCost + PrimitiveSize(v));
  if (isPrimitiveObject(v)) return FromPrimitive(v);
  if (const Uid* u = v.AsUid()) return *u;
  ++depth_;
  // A destructor lowers the depth, so it is restored on each return and also when a nested call
  // throws.
  struct Leave {
    int& d;
    ~Leave() { --d; }
  } leave{depth_};
  if (const pl::Array* a = v.AsArray()) {
    List out;
    out.reserve(a->size());
    for (const auto& m : *a) out.push_back(Raw(m));
    return out;
  }
  if (const pl::Dict* d = v.AsDict()) {
    Dict out;
    for (const auto& [k, m] : *d) out.Set(k, Raw(m));
    return out;
  }
  Fault(fmt::format("{} has no place in a keyed archive here", KindOf(v)));
}

// Reals and texts are rejected by the IsInteger test before any conversion, and an integer that
// ToUint64 cannot convert faults as well.
uint64_t Unarchiver::Unsigned(const pl::Dict& obj, std::string_view key) {
  const pl::Value* m = obj.Find(key);
  if (m == nullptr) Fault(fmt::format("missing member \"{}\"", key));
  std::optional<uint64_t> u = m->IsInteger() ? m->ToUint64() : std::nullopt;
  if (!u) Fault(fmt::format("member \"{}\" is {}, expected an unsigned integer", key, KindOf(*m)));
  return *u;
}

// A stored 18446744073709551615 comes back as -1, and values up to the int64 maximum are
// unchanged.
int64_t Unarchiver::SignedOrUnsigned(const pl::Dict& obj, std::string_view key) {
  const pl::Value* m = obj.Find(key);
  if (m == nullptr) Fault(fmt::format("missing member \"{}\"", key));
  if (const int64_t* s = m->AsSigned()) return *s;
  // The same 64 bits read as Apple's signed NSInteger.
  if (const uint64_t* u = m->AsUnsigned()) return int64_t(*u);
  Fault(fmt::format("member \"{}\" is {}, expected an integer", key, KindOf(*m)));
}

// Integers are not converted, so a member stored as integer 1 faults instead of giving 1.0.
double Unarchiver::Float(const pl::Dict& obj, std::string_view key) {
  const pl::Value* m = obj.Find(key);
  if (m == nullptr) Fault(fmt::format("missing member \"{}\"", key));
  if (const double* d = m->AsReal()) return *d;
  Fault(fmt::format("member \"{}\" is {}, expected a real", key, KindOf(*m)));
}

Bytes Unarchiver::InlineBytes(const pl::Dict& obj, std::string_view key) {
  const pl::Value* m = obj.Find(key);
  if (m == nullptr) Fault(fmt::format("missing member \"{}\"", key));
  const Bytes* b = m->AsData();
  if (b == nullptr) Fault(fmt::format("member \"{}\" is {}, expected bytes", key, KindOf(*m)));
  // Charged before the copy is made, so bytes beyond the budget are refused rather than
  // duplicated.
  Spend(b->size());
  return *b;
}

// Unlike InlineBytes, this expects the member to be a UID and reads the text from the entry it
// refers to.
std::string Unarchiver::RefText(const pl::Dict& obj, std::string_view key) {
  const pl::Value& e = DerefMember(obj, key);
  const std::string* s = e.AsString();
  if (s == nullptr) Fault(fmt::format("member \"{}\" refers to {}, expected a text", key, KindOf(e)));
  Spend(s->size());
  return *s;
}

namespace {

// Used for faults outside the Unarchiver, where there is no path; the ending matches what PathText
// gives for an empty one.
[[noreturn]] void TopFault(std::string what) { throw StructFault{what + "\nat the archive's top level"}; }

ql::Error MissingKey(std::string_view key) {
  return ql::Errorf("Invalid NSKeyedAchiverObject, missing key '{}'", key);
}

// Stops at the first problem, so the order of the checks decides which error is reported. Success
// guarantees that $top and $objects exist, and Unarchive dereferences their lookups on that basis.
ql::Status verifyCorrectArchiver(const pl::Dict& d) {
  const pl::Value* archiver = d.Find("$archiver");
  if (archiver == nullptr) return ql::Fail(MissingKey("$archiver"));
  const std::string* name = archiver->AsString();
  if (name == nullptr) TopFault(fmt::format("\"$archiver\" is {}, not a text", KindOf(*archiver)));
  if (*name != "NSKeyedArchiver")
    return ql::Fail(ql::Errorf("Invalid value: {} for key '{}', expected: '{}'", *name, "$archiver",
                               "NSKeyedArchiver"));
  if (!d.Contains("$top")) return ql::Fail(MissingKey("$top"));
  if (!d.Contains("$objects")) return ql::Fail(MissingKey("$objects"));
  const pl::Value* version = d.Find("$version");
  if (version == nullptr) return ql::Fail(MissingKey("$version"));
  if (!version->IsInteger()) TopFault(fmt::format("\"$version\" is {}, not an integer", KindOf(*version)));
  if (version->ToUint64() != std::optional<uint64_t>(versionValue)) {
    std::string shown = version->AsSigned() ? fmt::format("{}", *version->AsSigned())
                                            : fmt::format("{}", *version->AsUnsigned());
    return ql::Fail(ql::Errorf("Invalid value: {} for key '{}', expected: '{}'", shown, "$version", versionValue));
  }
  return {};
}

// The UIDs of the roots: "root", else "$0" to "$N-1" for the N keys of "$top".
std::vector<const pl::Value*> extractObjectsFromTop(const pl::Dict& top) {
  std::vector<const pl::Value*> roots;
  // When "root" is present, other keys of $top are ignored.
  if (const pl::Value* root = top.Find("root")) {
    roots.push_back(root);
    return roots;
  }
  roots.reserve(top.size());
  for (size_t i = 0; i < top.size(); ++i) {
    std::string key = fmt::format("${}", i);
    const pl::Value* r = top.Find(key);
    // The key count fixes the expected names: with two keys, "$0" and "$1" must both be there. An
    // empty $top gives no roots and so an empty result.
    if (r == nullptr) TopFault(fmt::format("\"$top\" has {} keys but no \"{}\"", top.size(), key));
    roots.push_back(r);
  }
  return roots;
}

}  // namespace

ql::Result<List> Unarchive(std::span<const uint8_t> data) {
  auto decoded = pl::Decode(data);
  if (!decoded) return ql::Fail(std::move(decoded).error());
  try {
    const pl::Dict* d = decoded->AsDict();
    if (d == nullptr) TopFault(fmt::format("the archive is {}, not a dictionary", KindOf(*decoded)));
    TRY(verifyCorrectArchiver(*d));
    const pl::Array* objects = d->Find("$objects")->AsArray();
    if (objects == nullptr) TopFault(fmt::format("\"$objects\" is {}, not a list", KindOf(*d->Find("$objects"))));
    const pl::Dict* top = d->Find("$top")->AsDict();
    if (top == nullptr) TopFault(fmt::format("\"$top\" is {}, not a dictionary", KindOf(*d->Find("$top"))));
    std::vector<const pl::Value*> roots = extractObjectsFromTop(*top);

    uint64_t budget = kBaseBudget;
    // The budget grows with the input size. The division tests for overflow before multiplying;
    // input too large for the sum keeps just the base budget.
    if (data.size() < (UINT64_MAX - budget) / kBudgetPerInputByte) budget += kBudgetPerInputByte * data.size();
    // One Unarchiver serves every root, so together they share a single budget.
    Unarchiver u(*objects, budget);
    List out;
    out.reserve(roots.size());
    for (const pl::Value* r : roots) out.push_back(u.extractObject(*r));
    return out;
  } catch (StructFault& f) {
    return ql::Fail("Unarchive: " + f.what);
  } catch (LimitFault& f) {
    return ql::Fail("Unarchive: " + f.what);
  } catch (PlainFault& f) {
    // Plain errors pass through unchanged, whereas the two cases above add the "Unarchive: "
    // prefix to a text that already ends with the location.
    return ql::Fail(std::move(f.err));
  }
}

}  // namespace ios::nskeyedarchiver
