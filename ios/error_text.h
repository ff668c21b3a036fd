// Device text inside our error messages is cut short, so a hostile reply cannot grow an error.
#pragma once

#include <string>
#include <string_view>

namespace ios {

inline constexpr size_t kMaxErrorText = 512;

// text itself when short, else its first kMaxErrorText bytes (never splitting a UTF-8 sequence)
// and "...(N bytes)".
inline std::string CutForError(std::string text) {
  if (text.size() <= kMaxErrorText) return text;
  size_t n = kMaxErrorText;
  while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
  const size_t whole = text.size();
  text.resize(n);
  text += "...(" + std::to_string(whole) + " bytes)";
  return text;
}

}  // namespace ios
