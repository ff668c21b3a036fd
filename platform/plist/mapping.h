// Mapping between property-list values and typed data: records (through their QL_RECORD field table),
// scalars, lists and dictionaries.
//
// Field types: bool; signed and unsigned integers of 8 to 64 bits; double; std::string; Bytes; Date;
// Uid; Value (any); Dict; Array; std::optional<T>; std::vector<T>; std::map<std::string, T>; nested
// records.
//
// To values: a record becomes a dictionary with its fields in declaration order under their keys;
// absent optionals are left out, and so are empty fields marked ql::OmitEmpty and fields marked
// ql::NoPlist. Signed C++ integers become signed values, unsigned ones unsigned values.
//
// From values: integer fields take either integer kind when the value fits; double fields also take
// integers; keys that are missing or unknown are ignored (missing fields keep their value).
//   Mapping::Lenient  a value of the wrong kind leaves that field (list element, optional) at its
//                     zero value and decoding goes on: this is how device replies decode.
//   Mapping::Strict   the first mismatch is an error naming the field path, e.g.
//                     "plist: field Properties.DeviceID: expected integer, got string".
// In both modes a top-level value of the wrong kind (a record from a non-dictionary) is an error.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "platform/base/error.h"
#include "platform/base/record.h"
#include "platform/plist/plist.h"
#include "platform/plist/value.h"

namespace ql::plist {

enum class Mapping { Lenient, Strict };

namespace mapping_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <typename T>
constexpr bool kIsInt = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Decoding state: the mode, the path of the value being decoded, and the first mismatch met.
struct Ctx {
  Mapping mode;
  std::string path;  // of the value being decoded, for strict-mode messages
  std::optional<Error> error;  // the first mismatch met
};

Error MismatchError(const std::string& path, const char* expected, const Value& got);
bool Mismatch(Ctx& ctx, const char* expected, const Value& got);

template <typename T>
const char* ExpectedName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (kIsInt<T>) return "integer";
  else if constexpr (std::is_floating_point_v<T>) return "real";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, Bytes>) return "data";
  else if constexpr (std::is_same_v<T, Date>) return "date";
  else if constexpr (std::is_same_v<T, Uid>) return "uid";
  else if constexpr (std::is_same_v<T, Array> || IsVector<T>::value) return "array";
  else return "dict";
}

template <typename T>
bool Assign(const Value& v, T& out, Ctx& ctx);

// Decodes a nested value (field, element); on a lenient mismatch resets it and carries on.
template <typename T>
bool AssignNested(const Value& v, T& out, Ctx& ctx, std::string_view step, bool indexStep) {
  size_t mark = ctx.path.size();
  if (indexStep) {
    ctx.path += step;
  } else {
    if (!ctx.path.empty()) ctx.path += '.';
    ctx.path += step;
  }
  bool ok = Assign(v, out, ctx);
  ctx.path.resize(mark);
  if (ok) return true;
  if (ctx.mode == Mapping::Strict) return false;
  out = T{};
  return true;
}

template <typename T>
bool Assign(const Value& v, T& out, Ctx& ctx) {
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (const bool* b = v.AsBool()) {
      out = *b;
      return true;
    }
    return Mismatch(ctx, "bool", v);
  } else if constexpr (kIsInt<T>) {
    if constexpr (std::is_signed_v<T>) {
      if (auto i = v.ToInt64(); i && *i >= std::numeric_limits<T>::min() && *i <= std::numeric_limits<T>::max()) {
        out = T(*i);
        return true;
      }
    } else {
      if (auto u = v.ToUint64(); u && *u <= std::numeric_limits<T>::max()) {
        out = T(*u);
        return true;
      }
    }
    return Mismatch(ctx, v.IsInteger() ? "integer in range" : "integer", v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (const double* d = v.AsReal()) out = T(*d);
    else if (const int64_t* i = v.AsSigned()) out = T(*i);
    else if (const uint64_t* u = v.AsUnsigned()) out = T(*u);
    else return Mismatch(ctx, "real", v);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (const std::string* s = v.AsString()) {
      out = *s;
      return true;
    }
    return Mismatch(ctx, "string", v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (const Bytes* b = v.AsData()) {
      out = *b;
      return true;
    }
    return Mismatch(ctx, "data", v);
  } else if constexpr (std::is_same_v<T, Date>) {
    if (const Date* d = v.AsDate()) {
      out = *d;
      return true;
    }
    return Mismatch(ctx, "date", v);
  } else if constexpr (std::is_same_v<T, Uid>) {
    if (const Uid* u = v.AsUid()) {
      out = *u;
      return true;
    }
    return Mismatch(ctx, "uid", v);
  } else if constexpr (std::is_same_v<T, Dict>) {
    if (const Dict* d = v.AsDict()) {
      out = *d;
      return true;
    }
    return Mismatch(ctx, "dict", v);
  } else if constexpr (std::is_same_v<T, Array>) {
    if (const Array* a = v.AsArray()) {
      out = *a;
      return true;
    }
    return Mismatch(ctx, "array", v);
  } else if constexpr (IsOptional<T>::value) {
    out.emplace();
    if (Assign(v, *out, ctx)) return true;
    out.reset();
    return false;
  } else if constexpr (IsVector<T>::value) {
    const Array* a = v.AsArray();
    if (!a) return Mismatch(ctx, "array", v);
    out.clear();
    out.resize(a->size());
    for (size_t i = 0; i < a->size(); ++i) {
      char step[24];
      auto r = fmt::format_to_n(step, sizeof step, "[{}]", i);
      if (!AssignNested((*a)[i], out[i], ctx, std::string_view(step, r.size), true)) return false;
    }
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    const Dict* d = v.AsDict();
    if (!d) return Mismatch(ctx, "dict", v);
    out.clear();
    for (const auto& [k, val] : *d)
      if (!AssignNested(val, out[k], ctx, k, false)) return false;
    return true;
  } else if constexpr (Record<T>) {
    const Dict* d = v.AsDict();
    if (!d) return Mismatch(ctx, "dict", v);
    return ForEachFieldWhile<T>([&](const auto& f) {
      if constexpr (!std::decay_t<decltype(f)>::kInPlist) {
        return true;
      } else {
        const Value* fv = d->Find(f.key);
        if (!fv) return true;
        return AssignNested(*fv, f.Get(out), ctx, f.name, false);
      }
    });
  } else {
    static_assert(sizeof(T) == 0, "plist mapping: unsupported field type");
  }
}

template <typename T>
bool IsEmpty(const T& x) {
  if constexpr (std::is_same_v<T, bool>) return !x;
  else if constexpr (std::is_arithmetic_v<T>) return x == T(0);
  else if constexpr (IsOptional<T>::value) return !x.has_value();
  else if constexpr (requires { x.empty(); }) return x.empty();
  else return false;  // records, dates, UIDs and values are never empty
}

template <typename T>
std::optional<Value> ToOptValue(const T& x);

template <typename T>
Value ToValueImpl(const T& x) {
  if constexpr (std::is_same_v<T, Value>) return x;
  else if constexpr (std::is_same_v<T, bool>) return Value(x);
  else if constexpr (kIsInt<T> && std::is_signed_v<T>) return Value(static_cast<long long>(x));
  else if constexpr (kIsInt<T>) return Value(static_cast<unsigned long long>(x));
  else if constexpr (std::is_floating_point_v<T>) return Value(double(x));
  else if constexpr (std::is_convertible_v<const T&, std::string_view>) return Value(std::string_view(x));
  else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, Date> || std::is_same_v<T, Uid> ||
                     std::is_same_v<T, Dict> || std::is_same_v<T, Array>)
    return Value(x);
  else if constexpr (IsVector<T>::value) {
    Array a;
    a.reserve(x.size());
    for (const auto& e : x)
      if (auto ev = ToOptValue(e)) a.push_back(std::move(*ev));
    return Value(std::move(a));
  } else if constexpr (IsStringMap<T>::value) {
    Dict d;
    d.Reserve(x.size());
    for (const auto& [k, e] : x)
      if (auto ev = ToOptValue(e)) d.Set(k, std::move(*ev));
    return Value(std::move(d));
  } else if constexpr (Record<T>) {
    Dict d;
    d.Reserve(FieldCount<T>());
    ForEachField<T>([&](const auto& f) {
      if constexpr (std::decay_t<decltype(f)>::kInPlist) {
        const auto& m = f.Get(x);
        if (f.omitEmpty() && IsEmpty(m)) return;
        if (auto ev = ToOptValue(m)) d.Set(f.key, std::move(*ev));
      }
    });
    return Value(std::move(d));
  } else {
    static_assert(sizeof(T) == 0, "plist mapping: unsupported type");
  }
}

template <typename T>
std::optional<Value> ToOptValue(const T& x) {
  if constexpr (IsOptional<T>::value) {
    if (!x) return std::nullopt;
    return ToOptValue(*x);
  } else {
    return ToValueImpl(x);
  }
}

}  // namespace mapping_detail

// The property-list value of x. An absent optional at the top gives an empty dictionary.
template <typename T>
Value ToValue(const T& x) {
  if (auto v = mapping_detail::ToOptValue(x)) return std::move(*v);
  return Value(Dict{});
}

// Fills out from v (see the modes above).
template <typename T>
Status FromValue(const Value& v, T& out, Mapping mode = Mapping::Lenient) {
  mapping_detail::Ctx ctx{mode, {}, {}};
  if (mapping_detail::Assign(v, out, ctx)) return {};
  if (ctx.error) return Fail(std::move(*ctx.error));
  return Fail(mapping_detail::MismatchError("", mapping_detail::ExpectedName<T>(), v));
}

// Decodes bytes of either form and maps them onto out.
template <typename T>
Status UnmarshalInto(std::span<const uint8_t> bytes, T& out, Mapping mode = Mapping::Lenient) {
  auto v = Decode(bytes);
  if (!v) return Fail(std::move(v).error());
  return FromValue(*v, out, mode);
}
template <typename T>
Status UnmarshalInto(std::string_view bytes, T& out, Mapping mode = Mapping::Lenient) {
  return UnmarshalInto(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                       out, mode);
}

template <typename T>
Result<T> Unmarshal(std::span<const uint8_t> bytes, Mapping mode = Mapping::Lenient) {
  T out{};
  if (auto st = UnmarshalInto(bytes, out, mode); !st) return Fail(std::move(st).error());
  return out;
}
template <typename T>
Result<T> Unmarshal(std::string_view bytes, Mapping mode = Mapping::Lenient) {
  return Unmarshal<T>(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                      mode);
}

// x as compact XML / binary property-list bytes.
template <typename T>
std::string MarshalXML(const T& x) {
  return EncodeXML(ToValue(x));
}
template <typename T>
Bytes MarshalBinary(const T& x) {
  return EncodeBinary(ToValue(x));
}

}  // namespace ql::plist
