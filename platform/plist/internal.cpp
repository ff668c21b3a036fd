/*
 * Converts between bytes or numbers and the text that property lists carry: base64, ISO dates and
 * UTF-8. The functions keep no state and append to or fill what the caller passes. Dates go
 * through a day count, so formatting and parsing share one pair of calendar routines. Malformed
 * input is reported by the return value, not by an exception.
 */
#include "platform/plist/internal.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace ql::plist::internal {

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse alphabet, built at compile time; -1 marks bytes outside it, '=' included.
struct B64Table {
  int8_t v[256];
  constexpr B64Table() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 64; ++i) v[uint8_t(kB64[i])] = int8_t(i);
  }
};
constexpr B64Table kB64Rev;
}  // namespace

void Base64Encode(std::string& out, const uint8_t* p, size_t n) {
  size_t start = out.size();
  // Appends after existing text, four characters per started group of three bytes: n = 4 adds 8.
  out.resize(start + (n + 2) / 3 * 4);
  char* o = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t x = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    *o++ = kB64[x >> 18];
    *o++ = kB64[(x >> 12) & 63];
    *o++ = kB64[(x >> 6) & 63];
    *o++ = kB64[x & 63];
  }
  if (n - i == 1) {
    uint32_t x = uint32_t(p[i]) << 16;
    *o++ = kB64[x >> 18];
    *o++ = kB64[(x >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    uint32_t x = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    *o++ = kB64[x >> 18];
    *o++ = kB64[(x >> 12) & 63];
    *o++ = kB64[(x >> 6) & 63];
    *o++ = '=';
  }
}

bool Base64Decode(std::string_view text, Bytes& out) {
  out.clear();
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0, count = 0, pad = 0;
  for (char ch : text) {
    uint8_t c = uint8_t(ch);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    int8_t v = kB64Rev.v[c];
    if (v < 0 || pad) return false;  // nothing but padding may follow padding
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    ++count;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
      // Keeps just the 0, 2 or 4 bits not yet output, so acc cannot overflow on long input.
      acc &= (1u << bits) - 1;
    }
  }
  // A single leftover character carries six bits, too few for a byte.
  if (count % 4 == 1) return false;
  // If padding is present it must complete the group: "QQ==" passes, "QQ=" does not. On failure
  // out may already hold decoded bytes.
  if (pad && (pad > 2 || (count + pad) % 4 != 0)) return false;
  return true;
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so a leap day falls at the end. For 1970-01-01, y = 1969, era = 4,
  // doy = 306 and doe = 135080, and 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes out the leap days within the 400-year era before dividing by 365.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = unsigned(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March = 0, so 10 and 11 are January and February of the next civil year.
  m = unsigned(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) y += 1;
}

void AppendISODate(std::string& out, double unixSeconds) {
  double s = std::isfinite(unixSeconds) ? std::floor(unixSeconds) : 0;
  // Clamping before the cast matters, as converting an out-of-range double to an integer is
  // undefined.
  s = std::clamp(s, -62135596800.0, 253402300799.0);  // 0001-01-01 to 9999-12-31
  int64_t t = int64_t(s);
  int64_t days = t / 86400, rem = t % 86400;
  // Division truncates toward zero: -1 gives rem 86399 on day -1, that is 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rem / 3600,
                 rem / 60 % 60, rem % 60);
}

std::optional<double> ParseISODate(std::string_view t) {
  auto num = [&](size_t pos, size_t len, int& v) {
    if (pos + len > t.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      v = v * 10 + (t[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  // The size test stands before the first direct index, so short text fails without a read past
  // its end.
  if (!num(0, 4, y) || t.size() < 20 || t[4] != '-' || !num(5, 2, mo) || t[7] != '-' || !num(8, 2, d) ||
      t[10] != 'T' || !num(11, 2, h) || t[13] != ':' || !num(14, 2, mi) || t[16] != ':' || !num(17, 2, s))
    return std::nullopt;
  // Second 60 admits leap seconds; the sum below carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  double frac = 0;
  size_t i = 19;
  if (t[i] == '.') {
    double scale = 0.1;
    ++i;
    size_t start = i;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, scale /= 10) frac += (t[i] - '0') * scale;
    if (i == start) return std::nullopt;
  }
  if (i + 1 != t.size() || t[i] != 'Z') return std::nullopt;
  int64_t days = DaysFromCivil(y, unsigned(mo), unsigned(d));
  return double(days * 86400 + h * 3600 + mi * 60 + s) + frac;
}

// Needs n >= 1, since p[0] is read at once.
int32_t DecodeUtf8(const uint8_t* p, size_t n, size_t& len) {
  len = 1;
  uint8_t c = p[0];
  if (c < 0x80) return c;
  int need;
  uint32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (size_t(need) >= n) return -1;
  for (int i = 1; i <= need; ++i) {
    if ((p[i] & 0xC0) != 0x80) return -1;
    cp = cp << 6 | (p[i] & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = size_t(need) + 1;
  return int32_t(cp);
}

// Does no validation; surrogates and values above 0x10FFFF are for the caller to exclude.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | cp >> 6);
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | cp >> 12);
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | cp >> 18);
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace ql::plist::internal
