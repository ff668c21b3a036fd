// UUIDs: random (version 4) from the system's secure source, parsing and text forms.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace ql {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A version-4 UUID; the bytes come from the operating system's secure random source.
  static Result<Uuid> NewRandom();
  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in either case.
  static Result<Uuid> Parse(std::string_view text);
  static Uuid FromBytes(const uint8_t* sixteen);

  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }
  std::string String() const;       // lower case
  std::string UpperString() const;  // upper case
  bool IsNil() const;

  bool operator==(const Uuid&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

// Fills buf with bytes from the secure random source (getrandom on Linux, BCryptGenRandom on Windows).
Status SecureRandomBytes(uint8_t* buf, size_t len);

}  // namespace ql
