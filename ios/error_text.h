// Device text inside our error messages is cut short, so a hostile reply cannot grow an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ios {

inline constexpr size_t kMaxErrorText = 512;

namespace detail {
// Where a cut of a text longer than kMaxErrorText ends: never inside a UTF-8 sequence.
inline size_t CutPoint(std::string_view text) {
  size_t n = kMaxErrorText;
  while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
  return n;
}
}  // namespace detail

// text itself when short, else its first kMaxErrorText bytes (never splitting a UTF-8 sequence)
// and "...(N bytes)".
inline std::string CutForError(std::string text) {
  if (text.size() <= kMaxErrorText) return text;
  const size_t whole = text.size();
  text.resize(detail::CutPoint(text));
  text += "...(" + std::to_string(whole) + " bytes)";
  return text;
}

// The same for text that is not ours to move: only the part shown is copied.
inline std::string CutViewForError(std::string_view text) {
  if (text.size() <= kMaxErrorText) return std::string(text);
  return std::string(text.substr(0, detail::CutPoint(text))) + "...(" + std::to_string(text.size()) + " bytes)";
}

}  // namespace ios
