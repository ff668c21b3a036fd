// The one renderer for the `%v` and `%+v` texts of messages: records, dictionaries, lists, byte strings.
//
//   ql::V(x)      plain form:        record {false  abc }, dictionary map[a:1 b:2] (keys sorted),
//                                    list [a b c], bytes [1 2 3], absent optional <nil>
//   ql::PlusV(x)  with field names:  {EnableSessionSSL:false Request: SessionID:abc Error:}
//
// Strings are shown plain, booleans as true/false, integers in decimal, reals by their shortest digits
// (exponent form when the decimal exponent is below -4 or 6 and above: 100000, 1e+06, 0.0001, 1e-05),
// errors as their message. Nested values follow the same rules.
// Both return std::string, so they fit straight into fmt::format("... {} ...", ql::PlusV(reply)).
//
// A type joins the renderer by one of: a QL_RECORD table (record.h); an ADL-found
//   void QlRender(std::string& out, const T& value, bool plus);
// or an fmt::formatter. plist::Value, Dict, Date and Uid provide QlRender (platform/plist/value.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>
#include <algorithm>

#include <fmt/format.h>

#include "platform/base/error.h"
#include "platform/base/record.h"

namespace ql {

// Shortest text of a real, as %v shows it: 3.5, 100000, 1e+06, 1.5e-05, +Inf, -Inf, NaN.
void AppendReal(std::string& out, double d);
// Decimal text of an integer.
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
// [1 2 3]
void AppendByteList(std::string& out, std::span<const uint8_t> bytes);

// Outside text (a key, a value) as it may appear in an error text: whole when it has at most `max`
// bytes, else its first bytes up to a character boundary, "..." and its length, as in
// "kkkk... (262143 bytes)". A hostile peer cannot make an error text large.
inline constexpr size_t kMaxTextInError = 64;
std::string CutText(std::string_view text, size_t max = kMaxTextInError);

namespace format_detail {

template <typename T>
concept HasQlRender = requires(std::string& out, const T& v, bool plus) { QlRender(out, v, plus); };

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
concept PointerLike = std::is_pointer_v<T> || requires(const T& p) {
  typename T::element_type;
  { p.get() };
  { static_cast<bool>(p) };
};

template <typename T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin()->first;
  m.begin()->second;
};

template <typename T>
concept ListLike = !std::is_convertible_v<const T&, std::string_view> && requires(const T& c) {
  std::begin(c);
  std::end(c);
};

template <typename T>
concept Formattable = fmt::is_formattable<T>::value;

}  // namespace format_detail

template <typename T>
void Render(std::string& out, const T& v, bool plus);

namespace format_detail {

template <typename M>
void RenderMap(std::string& out, const M& m, bool plus) {
  out += "map[";
  // Keys are shown sorted; std::map already is.
  using K = typename M::key_type;
  std::vector<const typename M::value_type*> entries;
  entries.reserve(m.size());
  for (const auto& e : m) entries.push_back(&e);
  if constexpr (requires(const K& a, const K& b) { a < b; }) {
    if constexpr (!requires { typename M::key_compare; })
      std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  }
  bool first = true;
  for (const auto* e : entries) {
    if (!first) out += ' ';
    first = false;
    Render(out, e->first, plus);
    out += ':';
    Render(out, e->second, plus);
  }
  out += ']';
}

}  // namespace format_detail

// Appends the %v (plus=false) or %+v (plus=true) text of v to out.
template <typename T>
void Render(std::string& out, const T& v, bool plus) {
  using namespace format_detail;
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (std::is_enum_v<U>) {
    Render(out, static_cast<std::underlying_type_t<U>>(v), plus);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    AppendInt(out, int64_t(v));
  } else if constexpr (std::is_integral_v<U>) {
    AppendUint(out, uint64_t(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendReal(out, double(v));
  } else if constexpr (std::is_same_v<U, Error>) {
    out += v.Message();
  } else if constexpr (std::is_same_v<U, std::nullopt_t> || std::is_same_v<U, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (HasQlRender<U>) {
    QlRender(out, v, plus);
  } else if constexpr (Record<U>) {
    out += '{';
    bool first = true;
    ForEachField<U>([&](const auto& f) {
      if (!first) out += ' ';
      first = false;
      if (plus) {
        out += f.name;
        out += ':';
      }
      Render(out, f.Get(v), plus);
    });
    out += '}';
  } else if constexpr (IsOptional<U>::value) {
    if (v)
      Render(out, *v, plus);
    else
      out += "<nil>";
  } else if constexpr (PointerLike<U>) {
    if (v)
      Render(out, *v, plus);
    else
      out += "<nil>";
  } else if constexpr (MapLike<U>) {
    RenderMap(out, v, plus);
  } else if constexpr (ListLike<U>) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      Render(out, e, plus);
    }
    out += ']';
  } else if constexpr (Formattable<U>) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else {
    static_assert(sizeof(U) == 0, "ql::Render: type has no text form (add QL_RECORD, QlRender or fmt::formatter)");
  }
}

// The %v text of v.
template <typename T>
std::string V(const T& v) {
  std::string out;
  Render(out, v, false);
  return out;
}

// The %+v text of v (records show their field names).
template <typename T>
std::string PlusV(const T& v) {
  std::string out;
  Render(out, v, true);
  return out;
}

}  // namespace ql
