// The property-list value model: what the XML and binary readers produce and the writers take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/base/bytes.h"
#include "platform/base/integers.h"
#include "platform/base/ordered_dict.h"

namespace ql::plist {

using ql::Bytes;

// A keyed-archive object reference (binary tag 0x8, XML {"CF$UID": n}).
struct Uid {
  uint64_t value = 0;
  bool operator==(const Uid&) const = default;
};

// A point in time as seconds since 1970-01-01 UTC (the wire form counts from 2001).
struct Date {
  double unixSeconds = 0;
  bool operator==(const Date&) const = default;
};

class Value;
using Array = std::vector<Value>;

// Text keys to values in insertion order (platform/base/ordered_dict.h); a repeated key keeps its
// first place and takes the last value.
using Dict = ql::OrderedDict<Value>;

enum class Kind { Bool, Signed, Unsigned, Real, String, Data, Date, Array, Dict, Uid };

// "bool", "signed integer", "unsigned integer", "real", "string", "data", "date", "array", "dict", "uid".
const char* KindName(Kind k);

// Signed and unsigned integers are kept apart: -1 and 2^64-1 are different values. Integers are
// made by the rule of platform/base/integers.h: Value(5) is a signed 64-bit integer.
class Value {
 public:
  Value() : v_(std::string()) {}
  Value(bool b) : v_(b) {}
  template <ql::SignedInteger I>
  Value(I v) : v_(int64_t(v)) {}
  template <ql::UnsignedInteger U>
  Value(U v) : v_(uint64_t(v)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Date d) : v_(d) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Dict d) : v_(std::move(d)) {}
  Value(Uid u) : v_(u) {}

  Kind kind() const { return Kind(v_.index()); }
  bool Is(Kind k) const { return kind() == k; }

  // Typed access; nullptr when the value is of another kind.
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int64_t* AsSigned() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* AsUnsigned() const { return std::get_if<uint64_t>(&v_); }
  const double* AsReal() const { return std::get_if<double>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const Bytes* AsData() const { return std::get_if<Bytes>(&v_); }
  const Date* AsDate() const { return std::get_if<Date>(&v_); }
  const Array* AsArray() const { return std::get_if<Array>(&v_); }
  const Dict* AsDict() const { return std::get_if<Dict>(&v_); }
  const Uid* AsUid() const { return std::get_if<Uid>(&v_); }
  Array* AsArray() { return std::get_if<Array>(&v_); }
  Dict* AsDict() { return std::get_if<Dict>(&v_); }

  // Either integer kind, when its value fits the asked type.
  std::optional<int64_t> ToInt64() const;
  std::optional<uint64_t> ToUint64() const;
  bool IsInteger() const { return v_.index() == 1 || v_.index() == 2; }

  // Looks a key up when the value is a dictionary; nullptr otherwise or when absent.
  const Value* Find(std::string_view key) const;

  bool operator==(const Value& other) const { return v_ == other.v_; }

  using Variant = std::variant<bool, int64_t, uint64_t, double, std::string, Bytes, Date, Array, Dict, Uid>;
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

// Text forms for the renderer of platform/base/format.h (ql::V / ql::PlusV):
// a dictionary as map[k:v ...] with its keys sorted, an array as [a b], data as [1 2 3],
// a date as 2006-01-02 15:04:05 +0000 UTC, a UID as its number.
void RenderValue(std::string& out, const Value& v, bool plus);
// Exactly Value: arrays, byte strings and texts must not convert into a Value on their way here.
template <typename T>
  requires std::is_same_v<T, Value>
void QlRender(std::string& out, const T& v, bool plus) {
  RenderValue(out, v, plus);
}
void QlRender(std::string& out, const Dict& d, bool plus);
void QlRender(std::string& out, const Date& d, bool plus);
void QlRender(std::string& out, const Uid& u, bool plus);

}  // namespace ql::plist

// fmt::format("{}", value) gives the %v text.
template <>
struct fmt::formatter<ql::plist::Value> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const ql::plist::Value& v, Ctx& ctx) const {
    std::string s;
    ql::plist::RenderValue(s, v, false);
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
template <>
struct fmt::formatter<ql::plist::Dict> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const ql::plist::Dict& d, Ctx& ctx) const {
    std::string s;
    QlRender(s, d, false);
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
