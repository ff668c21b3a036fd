// Property-list reader and writer: the compact XML form and the binary "bplist00" form.
//
// Integers on reading: a negative value becomes a signed integer, a non-negative one an unsigned
// integer, in both forms, whatever width the writer chose. (Record fields and Value::ToInt64 /
// ToUint64 convert between the two kinds whenever the value fits.) On writing, signed and unsigned
// integers keep their value: -1 stays -1 and 2^64-1 stays 18446744073709551615 (binary: a 16-byte
// integer, the form other readers expect for values above 2^63-1).
//
// XML output, byte for byte:
//   <?xml version="1.0" encoding="UTF-8"?>\n
//   <!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n
//   <plist version="1.0"><dict><key>a</key><integer>1</integer></dict></plist>
// no indentation and no line breaks between elements, no trailing line break; <true/>, <false/>,
// <array/> and <dict/> when empty; <string></string>; base64 without line breaks; dates as
// 2006-01-02T15:04:05Z (whole seconds); & < > escaped, a carriage return as &#13;; control
// characters that XML cannot carry, and invalid UTF-8, become U+FFFD. A UID is
// <dict><key>CF$UID</key><integer>n</integer></dict>, and a dictionary of exactly that shape reads
// back as a UID.
//
// Binary input is bounds-checked throughout (offsets, references, lengths, the trailer), with a
// nesting limit, cycle detection and a cap on how far shared objects may expand.
// Every failure is an error whose message starts with "plist: ".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/plist/value.h"

namespace ql::plist {

enum class Format { XML, Binary };

// Nesting deeper than this fails to decode.
inline constexpr int kMaxDepth = 512;

// Binary when the bytes start with "bplist00", XML otherwise.
Format DetectFormat(std::span<const uint8_t> bytes);

// Reads either form.
Result<Value> Decode(std::span<const uint8_t> bytes);
Result<Value> Decode(std::string_view bytes);

Result<Value> DecodeXML(std::string_view text);
Result<Value> DecodeBinary(std::span<const uint8_t> bytes);

// The compact XML form described above. Every value encodes.
std::string EncodeXML(const Value& v);
void AppendXML(std::string& out, const Value& v);

// The binary form. Every value encodes; objects are not shared.
Bytes EncodeBinary(const Value& v);

}  // namespace ql::plist
