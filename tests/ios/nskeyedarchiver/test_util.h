// Builders for hand-made keyed archives in the tests.
#pragma once

#include <initializer_list>
#include <string>

#include "ios/nskeyedarchiver/internal.h"
#include "platform/base/format.h"
#include "platform/plist/plist.h"

namespace ios::nskeyedarchiver::testing {

namespace pl = ql::plist;

// Refers to an entry by its position; U(0) is "$null" in tables that start with it.
inline pl::Value U(uint64_t index) { return pl::Uid{index}; }

// The first name becomes "$classname", so the list must not be empty; the superclasses follow it.
inline pl::Value ClassDict(std::initializer_list<const char*> names) {
  pl::Array classes;
  for (const char* n : names) classes.emplace_back(n);
  return pl::Dict{{"$classes", classes}, {"$classname", *names.begin()}};
}

// The archive dictionary around an object table.
inline pl::Dict Archive(pl::Array objects, pl::Value top = pl::Dict{{"root", pl::Uid{1}}}) {
  return pl::Dict{{"$version", 100000},
                  {"$archiver", "NSKeyedArchiver"},
                  {"$top", std::move(top)},
                  {"$objects", std::move(objects)}};
}

inline Bytes Bin(const pl::Dict& archive) { return pl::EncodeBinary(pl::Value(archive)); }

// Encodes the table before unarchiving it, so tests pass through the binary reader as well as the
// decoders.
inline ql::Result<List> UnarchiveTable(pl::Array objects, pl::Value top = pl::Dict{{"root", pl::Uid{1}}}) {
  return Unarchive(Bin(Archive(std::move(objects), std::move(top))));
}

// The single root of a table that must decode.
inline Value Root(pl::Array objects) {
  auto r = UnarchiveTable(std::move(objects));
  // A failure comes back as a text value instead of stopping the test: the caller's comparison
  // fails and prints the message.
  if (!r) return Value(std::string("unarchive failed: ") + r.error().Message());
  if (r->size() != 1) return Value(std::string("root count"));
  return (*r)[0];
}

// The archive ArchiveBin wrote, read back as a property list.
inline pl::Dict Written(const Value& v) {
  auto bytes = ArchiveBin(v);
  // Likewise, an error turns into a dictionary with the single key "error".
  if (!bytes) return pl::Dict{{"error", bytes.error().Message()}};
  auto decoded = pl::Decode(*bytes);
  if (!decoded || !decoded->AsDict()) return pl::Dict{{"error", "undecodable"}};
  return *decoded->AsDict();
}

inline pl::Array WrittenObjects(const Value& v) {
  pl::Dict d = Written(v);
  const pl::Value* o = d.Find("$objects");
  // Without an object list the result is an empty array, so callers need no separate check.
  return o && o->AsArray() ? *o->AsArray() : pl::Array{};
}

}  // namespace ios::nskeyedarchiver::testing
