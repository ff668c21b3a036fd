#include "src/ui/text_fit.h"

#include <algorithm>

namespace ui {
namespace {

constexpr std::string_view kEllipsis = "…";

// Length of the UTF-8 sequence starting at s[i] and its code point; a malformed start or a
// truncated sequence counts as one byte whose value is the byte itself.
std::size_t decodeAt(std::string_view s, std::size_t i, char32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = 1;
  char32_t v = b0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    v = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    v = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    v = b0 & 0x07;
  }
  if (n > 1) {
    if (i + n > s.size()) {
      n = 1;
      v = b0;
    } else {
      for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
          n = 1;
          v = b0;
          break;
        }
        v = (v << 6) | (b & 0x3F);
      }
    }
  }
  *cp = v;
  return n;
}

std::string joinPrefix(const std::vector<std::string>& chars, std::size_t k) {
  std::string out;
  for (std::size_t i = 0; i < k; ++i) out += chars[i];
  return out;
}

std::string trimRightSpaces(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string trimLeftSpaces(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return std::string(s.substr(i));
}

bool onlySpaces(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' '; });
}

}  // namespace

std::vector<std::string> splitChars(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const std::size_t n = decodeAt(s, i, &cp);
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

std::size_t charCount(std::string_view s) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    i += decodeAt(s, i, &cp);
    ++count;
  }
  return count;
}

std::string ellipsizeWith(std::string_view s, float maxW, const TextWidth& width) {
  if (maxW <= 0 || width(s) <= maxW) return std::string(s);
  const std::vector<std::string> chars = splitChars(s);
  std::size_t lo = 0, hi = chars.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (width(joinPrefix(chars, mid) + std::string(kEllipsis)) <= maxW) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return trimRightSpaces(joinPrefix(chars, lo)) + std::string(kEllipsis);
}

std::vector<std::string> wrapTokens(std::string_view s) {
  std::vector<std::string> tokens;
  std::string word;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const std::size_t n = decodeAt(s, i, &cp);
    const std::string_view ch = s.substr(i, n);
    i += n;
    if (cp == U' ') {
      if (!word.empty()) tokens.push_back(std::move(word));
      word.clear();
      tokens.emplace_back(" ");
    } else if (cp >= 0x2E80) {
      if (!word.empty()) tokens.push_back(std::move(word));
      word.clear();
      tokens.emplace_back(ch);
    } else {
      word += ch;
    }
  }
  if (!word.empty()) tokens.push_back(std::move(word));
  return tokens;
}

std::vector<std::string> wrapTextWith(std::string_view s, float maxW, const TextWidth& width,
                                      std::size_t maxLines) {
  std::vector<std::string> lines;
  auto full = [&] { return lines.size() >= maxLines; };
  auto emit = [&](std::string line) {
    if (!full()) lines.push_back(std::move(line));
  };

  // Cuts `line` while it is wider than maxW and has at least two characters. The piece taken is
  // the longest prefix that fits, at least one character. Prefix widths never shrink as the
  // prefix grows, so the count is found by galloping up from two and then halving the last step;
  // only the characters near the current cut are decoded and measured, so a long unbroken token
  // (a path, a hex blob) costs a few short measurements per emitted line.
  auto cutLong = [&](std::string& line) {
    std::size_t pos = 0;  // where the uncut rest of `line` starts
    while (!full()) {
      const std::string_view rest = std::string_view(line).substr(pos);
      // Byte length of the first k characters of rest, or npos when rest is shorter.
      auto prefixBytes = [&](std::size_t k) {
        std::size_t i = 0;
        for (std::size_t n = 0; n < k; ++n) {
          if (i >= rest.size()) return std::string_view::npos;
          char32_t cp;
          i += decodeAt(rest, i, &cp);
        }
        return i;
      };
      auto fits = [&](std::size_t bytes) { return width(rest.substr(0, bytes)) <= maxW; };
      const std::size_t two = prefixBytes(2);
      if (two == std::string_view::npos) break;  // a single character is never cut
      // Two characters that do not fit mean the whole rest is too wide: take one.
      std::size_t m = 1;
      if (fits(two)) {
        // fits(lo) holds; look for a count hi that does not fit.
        std::size_t lo = 2, hi = 4;
        bool wholeFits = false;
        while (true) {
          std::size_t bytes = prefixBytes(hi);
          if (bytes == std::string_view::npos) {
            hi = charCount(rest);
            bytes = rest.size();
            wholeFits = hi == lo || fits(bytes);
            break;
          }
          if (!fits(bytes)) break;
          lo = hi;
          hi *= 2;
        }
        if (wholeFits) break;
        // fits(lo), not fits(hi), hi <= the character count: the answer lies in [lo, hi - 1].
        while (hi - lo > 1) {
          const std::size_t mid = lo + (hi - lo) / 2;
          if (fits(prefixBytes(mid))) lo = mid; else hi = mid;
        }
        m = lo;
      }
      const std::size_t cut = prefixBytes(m);
      emit(std::string(rest.substr(0, cut)));
      pos += cut;
    }
    line.erase(0, pos);
  };

  std::size_t start = 0;
  while (true) {
    const std::size_t nl = s.find('\n', start);
    const std::string_view para = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string line;
    for (const std::string& tok : wrapTokens(para)) {
      if (full()) return lines;
      if (width(line + tok) <= maxW) {
        line += tok;
        continue;
      }
      if (!onlySpaces(line)) emit(trimRightSpaces(line));
      line = trimLeftSpaces(tok);
      cutLong(line);
    }
    emit(line);
    if (nl == std::string_view::npos || full()) break;
    start = nl + 1;
  }
  return lines;
}

std::string shortenMiddle(std::string_view s, int max) {
  const std::vector<std::string> chars = splitChars(s);
  if (static_cast<long long>(chars.size()) <= max) return std::string(s);
  if (max <= 1) return std::string(kEllipsis);
  const std::size_t tail = static_cast<std::size_t>(max - 1) / 3;
  const std::size_t head = static_cast<std::size_t>(max - 1) - tail;
  std::string out = joinPrefix(chars, head);
  out += kEllipsis;
  for (std::size_t i = chars.size() - tail; i < chars.size(); ++i) out += chars[i];
  return out;
}

}  // namespace ui
