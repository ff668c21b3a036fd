// Semantic versions as devices report them: "17.4.1", "17.4" (missing parts count 0), "16.0-beta".
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace ql {

class SemVer {
 public:
  SemVer() = default;
  SemVer(uint64_t major, uint64_t minor, uint64_t patch) : major_(major), minor_(minor), patch_(patch) {}

  // Accepts an optional leading "v", one to three dot-separated numbers, then optional
  // "-prerelease" and "+build". Fails with "Invalid Semantic Version".
  static Result<SemVer> Parse(std::string_view text);

  uint64_t Major() const { return major_; }
  uint64_t Minor() const { return minor_; }
  uint64_t Patch() const { return patch_; }
  const std::string& Prerelease() const { return pre_; }
  const std::string& Metadata() const { return meta_; }

  // Always three numbers: "16.7" prints "16.7.0".
  std::string String() const;

  // Build metadata does not take part; a pre-release sorts before its release.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }

  bool LessThan(const SemVer& o) const { return *this < o; }
  bool GreaterThan(const SemVer& o) const { return *this > o; }

 private:
  uint64_t major_ = 0, minor_ = 0, patch_ = 0;
  std::string pre_, meta_;
};

}  // namespace ql

template <>
struct fmt::formatter<ql::SemVer> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const ql::SemVer& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
