// The XML form: a compact writer and an expat-based reader.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <expat.h>
#include <fmt/format.h>

#include "platform/plist/internal.h"
#include "platform/plist/plist.h"

namespace ql::plist {

using namespace internal;

namespace {

// Leaves the plist element open; AppendXML closes it after the value.
constexpr std::string_view kXMLHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">";

// Characters that need work in text: & < > and every control character except tab and line feed
// (a carriage return survives only as a reference), plus all non-ASCII bytes (checked as UTF-8).
struct EscapeTable {
  bool special[256];
  constexpr EscapeTable() : special() {
    for (int i = 0; i < 256; ++i) special[i] = i < 0x20 || i >= 0x7F || i == '&' || i == '<' || i == '>';
    special[int('\t')] = false;
    special[int('\n')] = false;
  }
};
constexpr EscapeTable kEscape;

// Copies plain bytes in runs: run marks the first byte not yet written, and a special byte flushes
// the run before its replacement goes out. For "a<b", "a" is flushed at i = 1, the reference is
// appended, run becomes 2, and the final append writes "b".
void AppendEscaped(std::string& out, std::string_view s) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = s.size(), run = 0;
  for (size_t i = 0; i < n;) {
    uint8_t c = p[i];
    if (!kEscape.special[c]) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (c == '&') {
      out += "&amp;";
      ++i;
    } else if (c == '<') {
      out += "&lt;";
      ++i;
    } else if (c == '>') {
      out += "&gt;";
      ++i;
    } else if (c == '\r') {
      out += "&#13;";
      // Flagged in the table but legal in XML 1.0, so it is written unchanged. This test has to
      // come before the c < 0x80 branch, which would replace it.
      ++i;
    } else if (c == 0x7F) {
      out += char(c);
      ++i;
    } else if (c < 0x80) {
      out += "\xEF\xBF\xBD";  // not representable in XML 1.0
      ++i;
    } else {
      size_t len;
      // The loop moves on by len, so it relies on DecodeUtf8 setting a non-zero length for invalid
      // input too. U+FFFE and U+FFFF are well-formed UTF-8 but not XML characters, hence the
      // separate test.
      int32_t cp = DecodeUtf8(p + i, n - i, len);
      if (cp < 0 || cp == 0xFFFE || cp == 0xFFFF)
        out += "\xEF\xBF\xBD";
      else
        out.append(s.data() + i, len);
      i += len;
    }
    run = i;
  }
  out.append(s.data() + run, n - run);
}

// The three words for non-finite numbers are among those EndLeaf accepts, so such values can be
// read back. Finite numbers use the shortest digits that parse to the same double: 0.1 gives "0.1"
// and 1.0 gives "1".
void AppendReal(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
  } else if (std::isinf(d)) {
    out += d > 0 ? "+infinity" : "-infinity";
  } else {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, r.ptr);
  }
}

// Takes magnitude and sign apart so that one routine covers both integer kinds. Digits are filled
// in from the end of the buffer; 20 digits and a sign fit in its 24 bytes. The do-while makes zero
// come out as "0".
void AppendInteger(std::string& out, uint64_t v, bool negative) {
  char buf[24];
  char* e = buf + sizeof buf;
  char* b = e;
  do {
    *--b = char('0' + v % 10);
    v /= 10;
  } while (v);
  if (negative) *--b = '-';
  out.append(b, e);
}

// Appends one element and recurses for the members of arrays and dictionaries, in their stored
// order. It writes no header, so AppendXML has to wrap the result.
void WriteValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Bool:
      out += *v.AsBool() ? "<true/>" : "<false/>";
      break;
    case Kind::Signed: {
      int64_t i = *v.AsSigned();
      out += "<integer>";
      // Negates in unsigned arithmetic, because -i would overflow for the smallest int64_t. For
      // -2^63 the magnitude is 2^63; for -1 it is 1.
      AppendInteger(out, i < 0 ? 0 - uint64_t(i) : uint64_t(i), i < 0);
      out += "</integer>";
      break;
    }
    case Kind::Unsigned:
      out += "<integer>";
      AppendInteger(out, *v.AsUnsigned(), false);
      out += "</integer>";
      break;
    case Kind::Real:
      out += "<real>";
      AppendReal(out, *v.AsReal());
      out += "</real>";
      break;
    case Kind::String:
      out += "<string>";
      AppendEscaped(out, *v.AsString());
      out += "</string>";
      break;
    case Kind::Data: {
      const Bytes& b = *v.AsData();
      out += "<data>";
      Base64Encode(out, b.data(), b.size());
      out += "</data>";
      break;
    }
    case Kind::Date:
      out += "<date>";
      AppendISODate(out, v.AsDate()->unixSeconds);
      out += "</date>";
      break;
    case Kind::Array: {
      const Array& a = *v.AsArray();
      if (a.empty()) {
        out += "<array/>";
        break;
      }
      out += "<array>";
      for (const Value& e : a) WriteValue(out, e);
      out += "</array>";
      break;
    }
    case Kind::Dict: {
      const Dict& d = *v.AsDict();
      if (d.empty()) {
        out += "<dict/>";
        break;
      }
      out += "<dict>";
      for (const auto& [k, e] : d) {
        out += "<key>";
        AppendEscaped(out, k);
        out += "</key>";
        WriteValue(out, e);
      }
      out += "</dict>";
      break;
    }
    case Kind::Uid:
      out += "<dict><key>CF$UID</key><integer>";
      AppendInteger(out, v.AsUid()->value, false);
      out += "</integer></dict>";
      break;
  }
}

// ---- reader ----

enum class Elem { Plist, Dict, Array, Key, String, Integer, Real, True, False, Date, Data, Unknown };

// Matches names exactly, case included; Start turns Unknown into an error.
Elem ElemOf(const char* name) {
  static constexpr std::pair<std::string_view, Elem> kNames[] = {
      {"plist", Elem::Plist},   {"dict", Elem::Dict}, {"array", Elem::Array}, {"key", Elem::Key},
      {"string", Elem::String}, {"integer", Elem::Integer}, {"real", Elem::Real}, {"true", Elem::True},
      {"false", Elem::False},   {"date", Elem::Date}, {"data", Elem::Data},
  };
  std::string_view n(name);
  for (const auto& [s, e] : kNames)
    if (s == n) return e;
  return Elem::Unknown;
}

// One open container or plist element on the reader's stack. Leaf elements get no frame; their
// state lives in Reader.
struct Frame {
  Elem elem;
  Value value;          // the array or dict being built
  std::string key;      // pending key in a dict
  // Kept apart from key because an empty key is legal and must still count as present.
  bool haveKey = false;
  size_t count = 0;     // values seen (plist element: at most one)
};

// State of one parse, driven by the expat callbacks. Start pushes a frame for a container or
// enters a leaf, Text gathers the leaf's characters, and End builds the finished value and passes
// it to Emit, which stores it in the enclosing frame or in root. After the first error the
// callbacks do nothing more.
struct Reader {
  XML_Parser parser = nullptr;
  std::vector<Frame> stack;
  std::optional<Value> root;
  Elem leaf = Elem::Unknown;  // set while inside a leaf element
  bool inLeaf = false;
  std::string text;
  std::optional<Error> error;

  // Depth without the plist frame, so the nesting limit is the same with and without that wrapper.
  size_t Containers() const { return stack.size() - (!stack.empty() && stack[0].elem == Elem::Plist); }

  unsigned long Line() const { return XML_GetCurrentLineNumber(parser); }

  // Keeps the first error, since later ones may be mere consequences. expat can still deliver a
  // callback or two after XML_StopParser, which is why Start, End and Text test error on entry.
  void Fail(std::string msg) {
    if (!error) error = Errorf("plist: {} at line {}", msg, Line());
    XML_StopParser(parser, XML_FALSE);
  }

  // Hands a finished value to whatever encloses it. A container must therefore be popped before it
  // is emitted, or it would be added to itself.
  void Emit(Value v) {
    // Reached when the document's outermost element is itself a value, without a plist wrapper.
    if (stack.empty()) {
      if (root) return Fail("more than one top-level value");
      root = std::move(v);
      return;
    }
    Frame& f = stack.back();
    switch (f.elem) {
      case Elem::Plist:
        if (f.count++) return Fail("more than one value in <plist>");
        root = std::move(v);
        return;
      case Elem::Array:
        f.value.AsArray()->push_back(std::move(v));
        return;
      case Elem::Dict:
        if (!f.haveKey) return Fail("dict value without a key");
        // Set replaces the value of a repeated key. The moved-from key is cleared and haveKey
        // reset, so the next value needs a key of its own.
        f.value.AsDict()->Set(std::move(f.key), std::move(v));
        f.key.clear();
        f.haveKey = false;
        return;
      default:
        return Fail("value in an unexpected place");
    }
  }

  // Checks that the element may appear here before changing any state. The order matters: the key
  // test at the top of the dict rules guarantees a non-empty stack for the "two keys" test further
  // down.
  void Start(const char* name) {
    if (error) return;
    if (inLeaf) return Fail(fmt::format("element <{}> inside <{}>", name, LeafName()));
    Elem e = ElemOf(name);
    if (e == Elem::Unknown) return Fail(fmt::format("unknown element <{}>", name));
    // One level more than the binary form allows: a UID deep down is a dict here.
    if ((e == Elem::Dict || e == Elem::Array) && Containers() > size_t(kMaxDepth)) return Fail("nesting too deep");
    if (e == Elem::Plist) {
      if (!stack.empty() || root) return Fail("<plist> inside a value");
      stack.push_back(Frame{Elem::Plist, Value(), {}, false, 0});
      return;
    }
    if (e == Elem::Key && (stack.empty() || stack.back().elem != Elem::Dict))
      return Fail("<key> outside a dict");
    if (e != Elem::Key && !stack.empty() && stack.back().elem == Elem::Dict && !stack.back().haveKey)
      return Fail(fmt::format("<{}> where a dict key was expected", name));
    if (e == Elem::Key && stack.back().haveKey) return Fail("two keys in a row");
    if (e == Elem::Dict) {
      stack.push_back(Frame{Elem::Dict, Value(Dict{}), {}, false, 0});
    } else if (e == Elem::Array) {
      stack.push_back(Frame{Elem::Array, Value(Array{}), {}, false, 0});
    } else {
      // leaf stays set after inLeaf is reset, because EndLeaf and LeafName still need it.
      inLeaf = true;
      leaf = e;
      text.clear();
    }
  }

  const char* LeafName() const {
    switch (leaf) {
      case Elem::Key: return "key";
      case Elem::String: return "string";
      case Elem::Integer: return "integer";
      case Elem::Real: return "real";
      case Elem::True: return "true";
      case Elem::False: return "false";
      case Elem::Date: return "date";
      case Elem::Data: return "data";
      default: return "?";
    }
  }

  static std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
      s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
      s.remove_suffix(1);
    return s;
  }

  // Shortens the text to 40 bytes to keep error messages small when the input is huge.
  static std::string Quote(std::string_view s) {
    if (s.size() > 40) return fmt::format("\"{}...\"", s.substr(0, 40));
    return fmt::format("\"{}\"", s);
  }

  // A leaf is finished by EndLeaf. Otherwise the top frame belongs to this tag, because a
  // successful Start either pushed one frame or entered a leaf, and a failed one set error.
  void End(const char* name) {
    if (error) return;
    if (inLeaf) {
      inLeaf = false;
      EndLeaf();
      return;
    }
    (void)name;  // expat has already matched the tags
    Frame f = std::move(stack.back());
    stack.pop_back();
    if (f.elem == Elem::Plist) {
      if (!f.count) Fail("empty <plist>");
      return;
    }
    if (f.elem == Elem::Dict) {
      if (f.haveKey) return Fail(fmt::format("dict key {} without a value", Quote(f.key)));
      const Dict& d = *f.value.AsDict();
      // A negative or non-integer number does not convert, so {CF$UID: -1} stays a dictionary
      // while {CF$UID: 5} becomes UID 5.
      if (d.size() == 1 && d.begin()->first == "CF$UID") {
        if (auto u = d.begin()->second.ToUint64()) return Emit(Value(Uid{*u}));
      }
    }
    Emit(std::move(f.value));
  }

  // Converts the gathered text by element type. Keys and strings keep their whitespace; numbers,
  // dates and booleans are trimmed first. A key is parked in the enclosing dict's frame until its
  // value arrives, and the other leaves go to Emit.
  void EndLeaf() {
    switch (leaf) {
      case Elem::Key:
        stack.back().key = std::move(text);
        stack.back().haveKey = true;
        text.clear();
        return;
      case Elem::String:
        Emit(Value(std::move(text)));
        text.clear();
        return;
      case Elem::True:
      case Elem::False:
        if (!Trim(text).empty()) return Fail(fmt::format("text inside <{}>", LeafName()));
        return Emit(Value(leaf == Elem::True));
      case Elem::Integer: {
        std::string_view t = Trim(text);
        bool neg = false;
        std::string_view digits = t;
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
          neg = digits[0] == '-';
          digits.remove_prefix(1);
        }
        int base = 10;
        // Needs a digit after the prefix: a bare "0x" stays decimal, parsing stops at the x, and
        // it is reported as invalid. With a sign, "-0x10" gives -16.
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
          base = 16;
          digits.remove_prefix(2);
        }
        uint64_t mag = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
        // from_chars stops at the first character that is no digit, so a pointer short of the end
        // means trailing junk, as in "12a". On overflow it still consumes the digits, which is why
        // the range error is tested again after this block.
        if (digits.empty() || r.ptr != digits.data() + digits.size()) {
          if (r.ec == std::errc::result_out_of_range) return Fail(fmt::format("integer {} out of range", Quote(t)));
          return Fail(fmt::format("invalid integer {}", Quote(t)));
        }
        if (r.ec == std::errc::result_out_of_range) return Fail(fmt::format("integer {} out of range", Quote(t)));
        // "-0" falls through and becomes unsigned 0, in line with the rule that non-negative
        // integers are unsigned.
        if (neg && mag != 0) {
          if (mag > uint64_t(1) << 63) return Fail(fmt::format("integer {} out of range", Quote(t)));
          // Wraps in unsigned arithmetic first: a magnitude of 2^63 is allowed and gives the
          // smallest int64_t, which could not be reached by negating a positive signed number.
          return Emit(Value(static_cast<long long>(0 - mag)));
        }
        return Emit(Value(static_cast<unsigned long long>(mag)));
      }
      case Elem::Real: {
        std::string_view t = Trim(text);
        std::string lower(t);
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "nan") return Emit(Value(std::numeric_limits<double>::quiet_NaN()));
        if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity")
          return Emit(Value(std::numeric_limits<double>::infinity()));
        if (lower == "-inf" || lower == "-infinity") return Emit(Value(-std::numeric_limits<double>::infinity()));
        std::string_view num = t;
        // from_chars does not accept a leading plus sign, so it is removed here.
        if (!num.empty() && num[0] == '+') num.remove_prefix(1);
        double d = 0;
        // A number beyond the range of double, such as 1e999, sets r.ec and is rejected instead of
        // becoming infinity.
        auto r = std::from_chars(num.data(), num.data() + num.size(), d);
        if (num.empty() || r.ec != std::errc() || r.ptr != num.data() + num.size())
          return Fail(fmt::format("invalid real {}", Quote(t)));
        return Emit(Value(d));
      }
      case Elem::Date: {
        std::string_view t = Trim(text);
        auto d = ParseISODate(t);
        if (!d) return Fail(fmt::format("invalid date {}", Quote(t)));
        return Emit(Value(Date{*d}));
      }
      case Elem::Data: {
        Bytes b;
        if (!Base64Decode(text, b)) return Fail("invalid base64 data");
        return Emit(Value(std::move(b)));
      }
      default:
        return Fail("internal: unexpected leaf");
    }
  }

  // expat may split one stretch of text over several calls, for instance around references and
  // line breaks, so a leaf appends and is converted at its end tag. Between elements, whitespace
  // is ignored and other text is an error.
  void Text(const char* s, int len) {
    if (error) return;
    if (inLeaf) {
      text.append(s, size_t(len));
      return;
    }
    for (int i = 0; i < len; ++i) {
      char c = s[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return Fail("text outside a value element");
    }
  }
};

// Bridges from expat's C callbacks to the Reader passed as user data. Attributes are dropped, so
// the version on the plist element is not checked.
void XMLCALL OnStart(void* ud, const XML_Char* name, const XML_Char**) { static_cast<Reader*>(ud)->Start(name); }
void XMLCALL OnEnd(void* ud, const XML_Char* name) { static_cast<Reader*>(ud)->End(name); }
void XMLCALL OnText(void* ud, const XML_Char* s, int len) { static_cast<Reader*>(ud)->Text(s, len); }
// Entities declared in a document can expand to far more text than the document holds, so a
// declaration ends the parse. The predefined ones, such as the ampersand reference, need no
// declaration and keep working.
void XMLCALL OnEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*) {
  static_cast<Reader*>(ud)->Fail("entity declarations are not allowed");
}

}  // namespace

// Appends a whole document after whatever out already holds.
void AppendXML(std::string& out, const Value& v) {
  out += kXMLHeader;
  WriteValue(out, v);
  out += "</plist>";
}

std::string EncodeXML(const Value& v) {
  std::string out;
  out.reserve(256);
  AppendXML(out, v);
  return out;
}

// Parses the document in one call, with a Reader on this stack frame collecting either a root
// value or an error.
Result<Value> DecodeXML(std::string_view text) {
  // XML_Parse takes the length as an int, so a larger size would not survive the cast below.
  if (text.size() > size_t(std::numeric_limits<int>::max())) return Fail("plist: XML document too large");
  XML_Parser p = XML_ParserCreate(nullptr);
  if (!p) return Fail("plist: out of memory creating the XML parser");
  Reader r;
  r.parser = p;
  XML_SetUserData(p, &r);
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnText);
  XML_SetEntityDeclHandler(p, OnEntityDecl);
  // Keeps expat from reading the external DTD that the DOCTYPE line names.
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_Status st = XML_Parse(p, text.data(), int(text.size()), XML_TRUE);
  // A stop requested by Reader::Fail also makes XML_Parse return an error status; the test on
  // r.error keeps that more specific message. The position and error code have to be read before
  // the parser is freed.
  if (st != XML_STATUS_OK && !r.error) {
    r.error = Errorf("plist: XML syntax error at line {} column {}: {}", XML_GetCurrentLineNumber(p),
                     XML_GetCurrentColumnNumber(p), XML_ErrorString(XML_GetErrorCode(p)));
  }
  XML_ParserFree(p);
  if (r.error) return Fail(std::move(*r.error));
  if (!r.root) return Fail("plist: no value in the XML document");
  return std::move(*r.root);
}

}  // namespace ql::plist
