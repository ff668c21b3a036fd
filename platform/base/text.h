// Small text helpers that several modules share.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ql {

// ASCII case-insensitive equality, as header names and JSON keys from peers are compared.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The bytes of a text, for APIs that take byte spans.
inline std::span<const uint8_t> TextBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace ql
