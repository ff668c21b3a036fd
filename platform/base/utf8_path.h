// Paths travel through our code as UTF-8 text. std::filesystem::path from a narrow string would
// read it in the ANSI code page on Windows; these convert explicitly.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ql {

inline std::filesystem::path PathFromUtf8(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

inline std::string PathToUtf8(const std::filesystem::path& p) {
  const std::u8string u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace ql
