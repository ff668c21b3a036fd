// Field tables for plain records: each record lists its fields once, and the same table drives the
// text renderer (format.h) and the property-list mapping (platform/plist/mapping.h).
//
//   struct connectMessage { std::string BundleID; uint32_t LibUSBMuxVersion = 3; std::string Key; };
//   QL_RECORD(connectMessage, BundleID, (LibUSBMuxVersion, ql::PlistKey("kLibUSBMuxVersion")),
//             (Key, ql::OmitEmpty));
//
// A field is either its bare member name, or a parenthesised member name followed by options:
//   ql::PlistKey("k")  the property-list key differs from the member name;
//   ql::OmitEmpty      left out of the property list when empty (false, 0, "", no elements);
//   ql::NoPlist        shown by the renderer but never mapped to or from a property list (its
//                      type need not be a property-list type).
// QL_RECORD goes at namespace scope, in the record's own namespace (it is found by argument-dependent
// lookup). Members must be accessible from there. Up to 250 fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

namespace ql {

struct FieldOption {
  const char* key = nullptr;
  uint8_t flags = 0;
};

enum FieldFlag : uint8_t { kFieldOmitEmpty = 1, kFieldNoPlist = 2 };

constexpr FieldOption PlistKey(const char* key) { return FieldOption{key, 0}; }
inline constexpr FieldOption OmitEmpty{nullptr, kFieldOmitEmpty};
// A type of its own, so that the mapping knows at compile time to leave the field alone (its type
// need not be a property-list type at all).
struct NoPlistTag {
  const char* key = nullptr;
  uint8_t flags = kFieldNoPlist;
};
inline constexpr NoPlistTag NoPlist{};

// One entry of a field table.
template <typename R, typename M, bool InPlist = true>
struct FieldDesc {
  using Record = R;
  using Type = M;
  static constexpr bool kInPlist = InPlist;
  M R::*member;
  const char* name;  // the member name, as %+v shows it
  const char* key;   // the property-list key
  uint8_t flags;

  constexpr bool omitEmpty() const { return flags & kFieldOmitEmpty; }
  constexpr bool inPlist() const { return InPlist; }
  const M& Get(const R& r) const { return r.*member; }
  M& Get(R& r) const { return r.*member; }
};

template <typename R, typename M, typename... Opts>
constexpr auto MakeField(M R::*member, const char* name, Opts... opts) {
  FieldDesc<R, M, !(std::is_same_v<Opts, NoPlistTag> || ...)> d{member, name, name, 0};
  ((d.key = opts.key ? opts.key : d.key, d.flags |= opts.flags), ...);
  return d;
}

// A type is a record when a QL_RECORD table exists for it.
template <typename T>
concept Record = requires { QlRecordFields(static_cast<const std::remove_cvref_t<T>*>(nullptr)); };

// The field table of R: a tuple of FieldDesc in declaration order.
template <Record R>
constexpr auto Fields() {
  return QlRecordFields(static_cast<const R*>(nullptr));
}

template <Record R>
constexpr size_t FieldCount() {
  return std::tuple_size_v<decltype(Fields<R>())>;
}

// Calls f(desc) for every field of R in order.
template <Record R, typename F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... d) { (f(d), ...); }, Fields<R>());
}

// Calls f(desc) in order until it returns false; returns false when stopped early.
template <Record R, typename F>
constexpr bool ForEachFieldWhile(F&& f) {
  return std::apply([&](const auto&... d) { return (f(d) && ...); }, Fields<R>());
}

}  // namespace ql

// Preprocessor machinery for QL_RECORD (for-each over up to 250 arguments).
#define QL_PP_PARENS ()
#define QL_PP_EXPAND(...) QL_PP_EXPAND4(QL_PP_EXPAND4(QL_PP_EXPAND4(QL_PP_EXPAND4(__VA_ARGS__))))
#define QL_PP_EXPAND4(...) QL_PP_EXPAND3(QL_PP_EXPAND3(QL_PP_EXPAND3(QL_PP_EXPAND3(__VA_ARGS__))))
#define QL_PP_EXPAND3(...) QL_PP_EXPAND2(QL_PP_EXPAND2(QL_PP_EXPAND2(QL_PP_EXPAND2(__VA_ARGS__))))
#define QL_PP_EXPAND2(...) QL_PP_EXPAND1(QL_PP_EXPAND1(QL_PP_EXPAND1(QL_PP_EXPAND1(__VA_ARGS__))))
#define QL_PP_EXPAND1(...) __VA_ARGS__
#define QL_PP_FOR_EACH(m, ctx, ...) __VA_OPT__(QL_PP_EXPAND(QL_PP_FOR_EACH_HELPER(m, ctx, __VA_ARGS__)))
#define QL_PP_FOR_EACH_HELPER(m, ctx, a1, ...) \
  m(ctx, a1) __VA_OPT__(, QL_PP_FOR_EACH_AGAIN QL_PP_PARENS(m, ctx, __VA_ARGS__))
#define QL_PP_FOR_EACH_AGAIN() QL_PP_FOR_EACH_HELPER
#define QL_PP_CAT(a, b) QL_PP_CAT_(a, b)
#define QL_PP_CAT_(a, b) a##b
#define QL_PP_PROBE_PAREN_(...) ~, 1
#define QL_PP_SECOND_(a, b, ...) b
#define QL_PP_CHECK_(...) QL_PP_SECOND_(__VA_ARGS__, 0, )
#define QL_PP_IS_PAREN(x) QL_PP_CHECK_(QL_PP_PROBE_PAREN_ x)
#define QL_PP_UNPAREN(...) __VA_ARGS__
#define QL_PP_CALL(m, ...) m(__VA_ARGS__)

#define QL_RECORD_FIELD_(T, x) QL_PP_CAT(QL_RECORD_FIELD_, QL_PP_IS_PAREN(x))(T, x)
#define QL_RECORD_FIELD_0(T, x) ::ql::MakeField(&T::x, #x)
#define QL_RECORD_FIELD_1(T, x) QL_PP_CALL(QL_RECORD_FIELD_OPT_, T, QL_PP_UNPAREN x)
#define QL_RECORD_FIELD_OPT_(T, name, ...) ::ql::MakeField(&T::name, #name, __VA_ARGS__)

#define QL_RECORD(Type, ...)                                                     \
  [[maybe_unused]] constexpr auto QlRecordFields(const Type*) {                  \
    return ::std::make_tuple(QL_PP_FOR_EACH(QL_RECORD_FIELD_, Type, __VA_ARGS__)); \
  }
