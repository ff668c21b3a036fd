/*
 * Makes the text that messages show for numbers, byte lists and overlong strings. Integers go
 * straight through std::to_chars, so the locale plays no part; reals start from its shortest
 * scientific form and are laid out again by exponent. The integer writers also serve the real's
 * exponent and the byte list.
 */
#include "platform/base/format.h"

#include <charconv>
#include <cmath>

namespace ql {

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendReal(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Shortest digits that read back as d, then laid out like %g with the exponent threshold of 6.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, size_t(r.ptr - buf));  // e.g. -1.2345e+06
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // std::from_chars takes a minus sign but no plus, so a '+' is stepped over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  if (neg) out += '-';
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    AppendInt(out, a);
  } else if (exp < 0) {
    out += "0.";
    // 0.00015 arrives as 1.5e-04: digits "15", exponent -4, so three zeros follow "0." and the
    // result is 0.00015.
    out.append(size_t(-exp - 1), '0');
    out += digits;
  } else {
    size_t intLen = size_t(exp) + 1;
    if (digits.size() <= intLen) {
      out += digits;
      // 100000 arrives as 1e+05: one digit, six integer places, so five zeros are added.
      out.append(intLen - digits.size(), '0');
    } else {
      out.append(digits, 0, intLen);
      out += '.';
      out.append(digits, intLen);
    }
  }
}

void AppendByteList(std::string& out, std::span<const uint8_t> bytes) {
  out += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    AppendUint(out, bytes[i]);
  }
  out += ']';
}

std::string CutText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[keep] is the first byte dropped; while it continues a character, the cut moves back to
  // that character's start.
  size_t keep = max;
  while (keep > 0 && (uint8_t(text[keep]) & 0xC0) == 0x80) --keep;  // not inside a UTF-8 sequence
  return fmt::format("{}... ({} bytes)", text.substr(0, keep), text.size());
}

}  // namespace ql
