/*
 * Checks cutting and wrapping of text with made-up character widths, so expected results can be
 * worked out by hand and no font is needed. Tables cover the edge cases, while longer inputs check
 * general rules and compare the wrapping with a simple reference version. The measurer also counts
 * its calls and characters, which lets tests put a limit on the cost as well as on the result. Use
 * a new measurer for each count, since the counters only grow.
 */
#include "src/ui/text_fit.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ui {
namespace {

using Lines = std::vector<std::string>;

// Fixed advances: 10 per character below U+2E80 (the ellipsis included), 20 per CJK character.
struct FakeMeasurer {
  int calls = 0;
  long long measuredChars = 0;
  float operator()(std::string_view s) {
    ++calls;
    float w = 0;
    for (const std::string& ch : splitChars(s)) {
      ++measuredChars;
      w += ch >= std::string("\u2e80") ? 20 : 10;  // UTF-8 byte order is code-point order
    }
    return w;
  }
};

// Captures the measurer by reference, so the counts land in the caller's object, which must
// outlive the returned function.
TextWidth widthOf(FakeMeasurer& m) {
  return [&m](std::string_view s) { return m(s); };
}

// Widths include the ellipsis. At 80, "hello w" takes 70 and the ellipsis 10, an exact fit. For
// "ab你好" at 45, keeping 你 would need 20 + 20 + 10 = 50, so only "ab" stays.
TEST(Ellipsize, Cases) {
  struct Case {
    std::string in;
    float maxW;
    std::string want;
  } cases[] = {
      {"hello", 50, "hello"},                 // fits exactly
      {"hello world", 0, "hello world"},      // no width given
      {"hello world", -5, "hello world"},
      {"hello world", 60, "hello…"},
      {"hello world", 70, "hello…"},          // "hello " + "…" fits; the space goes
      {"hello world", 80, "hello w…"},
      {"hello world", 5, "…"},                // not even the ellipsis fits
      {"你好世界", 50, "你好…"},
      {"ab你好", 45, "ab…"},
  };
  for (const Case& c : cases) {
    FakeMeasurer m;
    EXPECT_EQ(ellipsizeWith(c.in, c.maxW, widthOf(m)), c.want) << c.in << " in " << c.maxW;
  }
}

TEST(Ellipsize, LongestFittingPrefixAndLogarithmicCost) {
  const std::string text = "The quick brown fox jumps over the lazy dog 敏捷的狐狸";
  // The text is 44 * 10 + 5 * 20 = 540 wide, so the loop covers both cut and uncut results.
  for (float maxW = 10; maxW < 600; maxW += 7) {
    FakeMeasurer m;
    const std::string got = ellipsizeWith(text, maxW, widthOf(m));
    if (m(text) <= maxW) {
      EXPECT_EQ(got, text);
      continue;
    }
    EXPECT_LE(m(got), maxW) << got;
    // Must stop the test on failure: a shorter result would make the unsigned subtraction below
    // wrap around.
    ASSERT_GE(got.size(), std::string("…").size());
    const std::string prefix = got.substr(0, got.size() - std::string("…").size());
    ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << got;
    // One more character would not fit (unless the cut removed trailing spaces).
    const std::vector<std::string> chars = splitChars(text);
    const std::size_t k = splitChars(prefix).size();
    // If the next character is a space, trailing spaces may have been trimmed, and then a longer
    // prefix could still fit.
    if (k < chars.size() && chars[k] != " ") {
      EXPECT_GT(m(prefix + chars[k] + "…"), maxW) << got;
    }
  }
  FakeMeasurer m;
  const std::string huge(100000, 'x');
  // 500 / 10 = 50 characters: 49 letters and the ellipsis. Halving a range of 100000 takes about
  // 17 steps, so 20 calls leave a little room, while a scan one by one would go far beyond.
  EXPECT_EQ(charCount(ellipsizeWith(huge, 500, widthOf(m))), 50u);
  EXPECT_LE(m.calls, 20);
}

TEST(WrapTokens, Cases) {
  struct Case {
    std::string in;
    Lines want;
  } cases[] = {
      {"Hello 世界 ok", {"Hello", " ", "世", "界", " ", "ok"}},
      {"a  b", {"a", " ", " ", "b"}},
      {"a\tb c", {"a\tb", " ", "c"}},                // tabs belong to words
      {"x\u2e7fy", {"x\u2e7fy"}},                    // just below the CJK range
      {"x\u2e80y", {"x", "\u2e80", "y"}},
      {"日本語かな", {"日", "本", "語", "か", "な"}},
      {"", {}},
      {" ", {" "}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrapTokens(c.in), c.want) << c.in;
}

TEST(WrapText, Cases) {
  struct Case {
    std::string in;
    float maxW;
    Lines want;
  } cases[] = {
      {"a\n\nb", 100, {"a", "", "b"}},
      {"a\n", 100, {"a", ""}},
      {"", 100, {""}},
      {"hello world foo", 110, {"hello world", "foo"}},
      {"hello world foo", 100, {"hello", "world foo"}},
      {"你好世界再见", 50, {"你好", "世界", "再见"}},
      {"ok 你好", 30, {"ok", "你", "好"}},
      {"abcdefghij", 30, {"abc", "def", "ghi", "j"}},   // a word wider than the line is cut
      {"go abcdefgh", 30, {"go", "abc", "def", "gh"}},
      {"你", 15, {"你"}},                             // one character wider than the line stays
      {"你好", 15, {"你", "好"}},
      {"ab", 5, {"a", "b"}},
      {"ab  ", 100, {"ab  "}},                          // the last line keeps its spaces
      {"a   b", 20, {"a", " b"}},                     // a space that fits starts the next line
      {"line one\nline two", 40, {"line", "one", "line", "two"}},
  };
  for (const Case& c : cases) {
    FakeMeasurer m;
    EXPECT_EQ(wrapTextWith(c.in, c.maxW, widthOf(m)), c.want) << c.in << " in " << c.maxW;
  }
}

// The cut as first written: the largest fitting count searched downward one by one.
Lines referenceWrap(std::string_view s, float maxW, const TextWidth& width) {
  Lines out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = s.find('\n', start);
    const std::string_view para = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string line;
    for (const std::string& tok : wrapTokens(para)) {
      if (width(line + tok) <= maxW) {
        line += tok;
        continue;
      }
      // A line of nothing but spaces is dropped here. Otherwise only trailing spaces go; leading
      // ones stay.
      if (line.find_first_not_of(' ') != std::string::npos) {
        out.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
      }
      // For a space token find_first_not_of gives npos, and min turns that into the size, so the
      // new line starts empty. With "a   b" at 20, the second space overflows and vanishes, the
      // third fits, and the next line is " b".
      line = tok.substr(std::min(tok.find_first_not_of(' '), tok.size()));
      // A single character is never cut, even when wider than the line, so the loop ends.
      while (width(line) > maxW && charCount(line) >= 2) {
        const std::vector<std::string> chars = splitChars(line);
        std::size_t m = chars.size() - 1;
        std::string head;
        for (; m > 1; --m) {
          head.clear();
          for (std::size_t i = 0; i < m; ++i) head += chars[i];
          if (width(head) <= maxW) break;
        }
        // Built again because the scan can stop at m == 1 with head still holding two characters,
        // or none.
        head.clear();
        for (std::size_t i = 0; i < m; ++i) head += chars[i];
        out.push_back(head);
        line = line.substr(head.size());
      }
    }
    // Added even when empty, so "" gives one empty line and a final line feed gives one more.
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST(WrapText, SameLinesAsTheDownwardScan) {
  // The fixed seed repeats the same texts on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  const std::vector<std::string> alphabet = {"a", "b", "W", " ", " ", "\n", "中", "文", "-", "0"};
  // Uneven advances that still never shrink a prefix.
  TextWidth width = [](std::string_view s) {
    float w = 0;
    for (const std::string& ch : splitChars(s)) w += ch == "W" ? 17 : ch == " " ? 4 : ch.size() > 1 ? 21 : 9;
    return w;
  };
  for (int round = 0; round < 200; ++round) {
    std::string s;
    const int len = std::uniform_int_distribution<int>(0, 120)(rng);
    for (int i = 0; i < len; ++i) s += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    // A long run of one letter in every third round forces the cut inside a token, which the short
    // random words seldom reach.
    if (round % 3 == 0) s += std::string(std::uniform_int_distribution<int>(5, 120)(rng), 'x');
    const float maxW = std::uniform_int_distribution<int>(5, 160)(rng);
    ASSERT_EQ(wrapTextWith(s, maxW, width), referenceWrap(s, maxW, width)) << "text: " << s << " maxW " << maxW;
  }
}

TEST(WrapText, LongUnbrokenTokenIsCheap) {
  const std::string blob(20000, 'f');
  FakeMeasurer m;
  const Lines lines = wrapTextWith("error: " + blob, 400, widthOf(m));
  // "error:" stands alone because the blob does not fit after it. The blob then gives 400 / 10 =
  // 40 letters a line, so 20000 / 40 = 500 lines.
  ASSERT_EQ(lines.size(), 1u + 500u);
  EXPECT_EQ(lines[0], "error:");
  for (std::size_t i = 1; i < lines.size(); ++i) ASSERT_EQ(lines[i], std::string(40, 'f'));
  // The downward scan measures tens of millions of characters here.
  EXPECT_LT(m.measuredChars, 50LL * 20000);
  EXPECT_LT(m.calls, 16 * 501);
}

TEST(WrapText, StopsAtTheLineLimit) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line" + std::to_string(i) + "\n";
  FakeMeasurer full, capped;
  const Lines all = wrapTextWith(text, 100, widthOf(full));
  const Lines first = wrapTextWith(text, 100, widthOf(capped), 15);
  // Forty line feeds make 41 lines, the last one empty.
  ASSERT_EQ(all.size(), 41u);
  ASSERT_EQ(first.size(), 15u);
  EXPECT_EQ(first, Lines(all.begin(), all.begin() + 15));
  EXPECT_LT(capped.calls, full.calls / 2);

  FakeMeasurer m;
  const Lines cut = wrapTextWith(std::string(100000, 'z'), 100, widthOf(m), 3);
  // Each line holds 100 / 10 = 10 letters. The limit also ends the cutting inside a single token,
  // and the rest is left out.
  EXPECT_EQ(cut, Lines(3, std::string(10, 'z')));
}

TEST(ShortenMiddle, Cases) {
  const std::string name24 = "abcdefghijklmnopqrstuvwx";
  const std::string name30 = "MyApplication-release-v2.1.ipa";
  ASSERT_EQ(charCount(name30), 30u);
  EXPECT_EQ(shortenMiddle(name24, 24), name24);
  EXPECT_EQ(shortenMiddle(name30, 24), "MyApplication-re…2.1.ipa");
  EXPECT_EQ(charCount(shortenMiddle(name30, 24)), 24u);
  // 25 characters become 16 from the start, the ellipsis and 7 from the end, 24 in all; here "qr"
  // is lost.
  EXPECT_EQ(shortenMiddle(name24 + "y", 24), "abcdefghijklmnop…stuvwxy");
  // Characters, not bytes.
  const std::string cjk = "应用程序安装包测试版本一二三四五六七八九十甲乙丙丁戊己.ipa";
  EXPECT_EQ(shortenMiddle(cjk, 24), "应用程序安装包测试版本一二三四五…丁戊己.ipa");
  EXPECT_EQ(shortenMiddle("", 24), "");
}

}  // namespace
}  // namespace ui
