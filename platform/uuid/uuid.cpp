/*
 * Makes, reads and prints UUIDs held as 16 bytes in the order their hex digits are written. Random
 * ones take all their bytes from SecureRandomBytes and then have the version and variant bits
 * forced. Parse undoes String and accepts upper case too, and UpperString builds on String.
 */
#include "platform/uuid/uuid.h"

#include <cctype>

namespace ql {

Result<Uuid> Uuid::NewRandom() {
  std::array<uint8_t, 16> b{};
  TRY(SecureRandomBytes(b.data(), b.size()));
  // The low four bits stay random: 0xab becomes 0x4b, so the third group of the text starts with
  // 4.
  b[6] = uint8_t((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = uint8_t((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Uuid(b);
}

Uuid Uuid::FromBytes(const uint8_t* sixteen) {
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < 16; ++i) b[i] = sixteen[i];
  return Uuid(b);
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<Uuid> Uuid::Parse(std::string_view text) {
  if (text.size() != 36) return Fail(Errorf("invalid UUID length: {}", text.size()));
  std::array<uint8_t, 16> b{};
  size_t out = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return Fail(Error("invalid UUID format"));
      ++i;
      continue;
    }
    // A pair never straddles a dash and the last starts at 34, so text[i + 1] stays within the 36
    // characters.
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error("invalid UUID format"));
    b[out++] = uint8_t(hi << 4 | lo);
    i += 2;
  }
  return Uuid(b);
}

std::string Uuid::String() const {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += digits[bytes_[i] >> 4];
    s += digits[bytes_[i] & 0xf];
  }
  return s;
}

std::string Uuid::UpperString() const {
  std::string s = String();
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool Uuid::IsNil() const {
  for (uint8_t v : bytes_)
    if (v) return false;
  return true;
}

}  // namespace ql
