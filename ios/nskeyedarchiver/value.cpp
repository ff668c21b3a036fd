/*
 * Compares dynamic values and turns them into plain text, kind names and JSON. The renderers
 * switch on the value's kind, recurse into lists and dictionaries, and leave a held object to its
 * own virtual methods. Plain text is appended to one string passed down the recursion, while the
 * JSON functions return a new string at each level. The two forms also differ in dictionary order:
 * text sorts the keys, JSON keeps insertion order.
 */
#include "ios/nskeyedarchiver/value.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ios/nskeyedarchiver/internal.h"
#include "platform/base/format.h"

namespace ios::nskeyedarchiver {

Value::Value(const std::vector<std::string>& texts) {
  List l;
  l.reserve(texts.size());
  for (const auto& t : texts) l.emplace_back(t);
  v_ = std::move(l);
}

bool Value::IsPrimitive() const {
  switch (kind()) {
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Uint64:
    case Kind::Float64:
    case Kind::Bool:
    case Kind::String:
    case Kind::Bytes:
      return true;
    default:
      return false;
  }
}

// The pointer is borrowed: it stays valid only while some Value still shares the object.
const ObjectBase* Value::AsObject() const {
  auto* p = std::get_if<std::shared_ptr<const ObjectBase>>(&v_);
  return p == nullptr ? nullptr : p->get();
}

std::string_view Value::ClassName() const {
  const ObjectBase* o = AsObject();
  return o == nullptr ? std::string_view() : o->ClassName();
}

bool Value::operator==(const Value& other) const {
  const ObjectBase* a = AsObject();
  const ObjectBase* b = other.AsObject();
  // Objects compare by content; the variant's own comparison would only compare the shared
  // pointers' addresses. An object never equals a value of another kind.
  if (a != nullptr || b != nullptr) return a != nullptr && b != nullptr && a->Equals(*b);
  // The kind counts as well as the content: Value::Int32(5) and Value(5) hold different
  // alternatives and are unequal. Lists come back to this operator for each member.
  return v_ == other.v_;
}

void RenderValue(std::string& out, const Value& v, bool plus) {
  switch (v.kind()) {
    case Kind::Absent:
      out += "<nil>";
      return;
    case Kind::Int32:
      ql::AppendInt(out, *v.AsInt32());
      return;
    case Kind::Int64:
      ql::AppendInt(out, *v.AsInt64());
      return;
    case Kind::Uint64:
      ql::AppendUint(out, *v.AsUint64());
      return;
    case Kind::Float64:
      ql::AppendReal(out, *v.AsFloat64());
      return;
    case Kind::Bool:
      out += *v.AsBool() ? "true" : "false";
      return;
    case Kind::String:
      out += *v.AsString();
      return;
    case Kind::Bytes:
      ql::AppendByteList(out, *v.AsBytes());
      return;
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& m : *v.AsList()) {
        // The space goes before every member but the first, so an empty list gives "[]".
        if (!first) out += ' ';
        first = false;
        RenderValue(out, m, plus);
      }
      out += ']';
      return;
    }
    case Kind::Dict:
      QlRender(out, *v.AsDict(), plus);
      return;
    case Kind::Uid:
      ql::AppendUint(out, v.AsUid()->value);
      return;
    case Kind::Object:
      v.AsObject()->Render(out, plus);
      return;
  }
}

void QlRender(std::string& out, const Dict& d, bool plus) {
  std::vector<const Dict::Entry*> entries;
  entries.reserve(d.size());
  for (const auto& e : d) entries.push_back(&e);
  // Sorting pointers leaves the dictionary untouched and copies no values. Keys compare bytewise,
  // so "B" comes before "a".
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out += "map[";
  bool first = true;
  for (const auto* e : entries) {
    if (!first) out += ' ';
    first = false;
    out += e->first;
    out += ':';
    RenderValue(out, e->second, plus);
  }
  out += ']';
}

std::string ToText(const Value& v) { return ql::V(v); }

std::string TypeName(const Value& v) {
  switch (v.kind()) {
    case Kind::Absent:
      return "<nil>";
    case Kind::Int32:
      return "int32";
    case Kind::Int64:
      return "int64";
    case Kind::Uint64:
      return "uint64";
    case Kind::Float64:
      return "float64";
    case Kind::Bool:
      return "bool";
    case Kind::String:
      return "string";
    case Kind::Bytes:
      return "[]uint8";
    case Kind::List:
      return "[]interface {}";
    case Kind::Dict:
      return "map[string]interface {}";
    case Kind::Uid:
      return "plist.UID";
    case Kind::Object:
      return fmt::format("nskeyedarchiver.{}", v.AsObject()->ClassName());
  }
  // Every enumerator returns above; this is left for an index outside the enum, such as that of a
  // variant made valueless by an exception.
  return "";
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

// Base64: three bytes form one 24-bit number, cut into four 6-bit indexes from the top. Bytes 1,
// 2, 3 give 0x010203, the indexes 0, 16, 8, 3 and the text "AQID".
std::string JsonBytes(const Bytes& b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "\"";
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t n = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes left over are filled up with zero bits and the text is padded to four
  // characters: byte 1 alone gives "AQ==", bytes 1 and 2 give "AQI=".
  if (size_t rest = b.size() - i; rest > 0) {
    uint32_t n = uint32_t(b[i]) << 16 | (rest == 2 ? uint32_t(b[i + 1]) << 8 : 0);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out + "\"";
}

std::string JsonDict(const Dict& d) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, m] : d) {
    if (!first) out += ',';
    first = false;
    out += JsonString(k);
    out += ':';
    out += ToJson(m);
  }
  return out + "}";
}

std::string ToJson(const Value& v) {
  switch (v.kind()) {
    case Kind::Absent:
      return "null";
    case Kind::Float64: {
      double d = *v.AsFloat64();
      // JSON has no number for NaN or infinity.
      return std::isfinite(d) ? fmt::format("{}", d) : "null";
    }
    case Kind::Int32:
      return fmt::format("{}", *v.AsInt32());
    case Kind::Int64:
      return fmt::format("{}", *v.AsInt64());
    case Kind::Uint64:
      return fmt::format("{}", *v.AsUint64());
    case Kind::Bool:
      return *v.AsBool() ? "true" : "false";
    case Kind::String:
      return JsonString(*v.AsString());
    case Kind::Bytes:
      return JsonBytes(*v.AsBytes());
    case Kind::List: {
      std::string out = "[";
      bool first = true;
      for (const auto& m : *v.AsList()) {
        if (!first) out += ',';
        first = false;
        out += ToJson(m);
      }
      return out + "]";
    }
    case Kind::Dict:
      return JsonDict(*v.AsDict());
    case Kind::Uid:
      // Written as a bare number, so the JSON no longer tells a UID from an integer.
      return fmt::format("{}", v.AsUid()->value);
    case Kind::Object:
      return v.AsObject()->Json();
  }
  return "null";
}

}  // namespace ios::nskeyedarchiver
