/*
 * Turns property-list values into readable text and converts between the integer kinds.
 * RenderValue picks a form by the type the value holds and appends to the caller's string; the
 * dictionary form calls it again for its entries, so nested values land depth first in that one
 * buffer. The integer conversions refuse a value that does not fit instead of wrapping it.
 */
#include "platform/plist/value.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include "platform/base/format.h"
#include "platform/plist/internal.h"

namespace ql::plist {

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Bool: return "bool";
    case Kind::Signed: return "signed integer";
    case Kind::Unsigned: return "unsigned integer";
    case Kind::Real: return "real";
    case Kind::String: return "string";
    case Kind::Data: return "data";
    case Kind::Date: return "date";
    case Kind::Array: return "array";
    case Kind::Dict: return "dict";
    case Kind::Uid: return "uid";
  }
  return "unknown";
}

// Other kinds, reals and UIDs included, give nullopt. The bound is tested before the cast: 2^63-1
// passes, while 2^63 would turn negative and so gives nullopt.
std::optional<int64_t> Value::ToInt64() const {
  if (const int64_t* i = AsSigned()) return *i;
  if (const uint64_t* u = AsUnsigned(); u && *u <= uint64_t(std::numeric_limits<int64_t>::max())) return int64_t(*u);
  return std::nullopt;
}

std::optional<uint64_t> Value::ToUint64() const {
  if (const uint64_t* u = AsUnsigned()) return *u;
  if (const int64_t* i = AsSigned(); i && *i >= 0) return uint64_t(*i);
  return std::nullopt;
}

const Value* Value::Find(std::string_view key) const {
  const Dict* d = AsDict();
  return d ? d->Find(key) : nullptr;
}

void RenderValue(std::string& out, const Value& v, bool plus) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Bytes>)
          AppendByteList(out, x);
        else
          ql::Render(out, x, plus);
      },
      v.variant());
}

void QlRender(std::string& out, const Dict& d, bool plus) {
  std::vector<const Dict::Entry*> entries;
  entries.reserve(d.size());
  for (const auto& e : d) entries.push_back(&e);
  // Sorts pointers, so the dictionary keeps its insertion order: {b:1, a:2} prints as map[a:2
  // b:1].
  std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out += "map[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ' ';
    out += entries[i]->first;
    out += ':';
    RenderValue(out, entries[i]->second, plus);
  }
  out += ']';
}

void QlRender(std::string& out, const Date& d, bool) {
  // 2006-01-02 15:04:05.5 +0000 UTC: fractions only when present, without trailing zeros.
  double secs = d.unixSeconds;
  // NaN and infinities have no int64_t value; they print as the start of 1970.
  if (!std::isfinite(secs)) secs = 0;
  double whole = std::floor(secs);
  whole = std::clamp(whole, -62135596800.0, 253402300799.0);  // years 1 to 9999
  int64_t t = int64_t(whole);
  // Measured from the floor, so it is non-negative before 1970 too: -0.25 is second -1 plus .75.
  int64_t nanos = int64_t(std::llround((secs - std::floor(secs)) * 1e9));
  if (nanos >= 1000000000) nanos = 999999999;
  int64_t days = t / 86400, rem = t % 86400;
  // Division truncates toward zero: -1 gives day 0, remainder -1, corrected to day -1, second
  // 86399.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned mm, dd;
  internal::CivilFromDays(days, y, mm, dd);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, mm, dd, rem / 3600,
                 rem / 60 % 60, rem % 60);
  if (nanos > 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += " +0000 UTC";
}

void QlRender(std::string& out, const Uid& u, bool) { AppendUint(out, u.value); }

}  // namespace ql::plist
