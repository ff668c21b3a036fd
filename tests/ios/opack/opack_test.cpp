/*
 * Feeds small dictionaries to Encode and compares the results with expected bytes and error texts.
 * One table holds successful encodings around the lengths where the tag form changes, a separate
 * test covers the entry count that brings in a terminator, and the last table covers input that
 * must be refused. Small helpers join byte runs and build dictionaries of a chosen size.
 */
#include "ios/opack/opack.h"

#include <gtest/gtest.h>

#include <string>

namespace ios::opack {
namespace {

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Text up to 31 bytes has its length added to 0x40, so 31 gives 0x5F; from 32 on the tag is 0x61
// plus a length byte. Byte values do the same from 0x70 (16 gives 0x80), then use 0x91. Keys
// follow the text rule.
TEST(Opack, ExactBytes) {
  const std::string s31(31, 'x'), s32(32, 'y'), s255(255, 'z'), s15(15, 'q'), s16(16, 'r');
  const Bytes d16(16, 0xAA), d32(32, 0xBB), d31(31, 0xCC), d255(255, 0xDD);
  struct Case {
    const char* name;
    Dict dict;
    Bytes want;
  };
  const Case cases[] = {
      {"empty", {}, {0xE0}},
      {"a->b", {{"a", std::string("b")}}, {0xE1, 0x41, 0x61, 0x41, 0x62}},
      {"empty text and bytes", {{"", std::string()}, {"d", Bytes{}}}, {0xE2, 0x40, 0x40, 0x41, 'd', 0x70}},
      {"text 15", {{"k", s15}}, Cat({{0xE1, 0x41, 'k', 0x4F}, B(s15)})},
      {"text 16", {{"k", s16}}, Cat({{0xE1, 0x41, 'k', 0x50}, B(s16)})},
      {"text 31", {{"k", s31}}, Cat({{0xE1, 0x41, 'k', 0x5F}, B(s31)})},
      {"text 32", {{"k", s32}}, Cat({{0xE1, 0x41, 'k', 0x61, 0x20}, B(s32)})},
      {"text 255", {{"k", s255}}, Cat({{0xE1, 0x41, 'k', 0x61, 0xFF}, B(s255)})},
      {"long key", {{s32, std::string("v")}}, Cat({{0xE1, 0x61, 0x20}, B(s32), {0x41, 'v'}})},
      {"bytes 16", {{"k", d16}}, Cat({{0xE1, 0x41, 'k', 0x80}, d16})},
      {"bytes 31", {{"k", d31}}, Cat({{0xE1, 0x41, 'k', 0x8F}, d31})},
      {"bytes 32", {{"k", d32}}, Cat({{0xE1, 0x41, 'k', 0x91, 0x20}, d32})},
      {"bytes 255", {{"k", d255}}, Cat({{0xE1, 0x41, 'k', 0x91, 0xFF}, d255})},
      {"order kept", {{"b", std::string("1")}, {"a", Bytes{2}}},
       {0xE2, 0x41, 'b', 0x41, '1', 0x41, 'a', 0x71, 0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Encode(c.dict);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// Each entry encodes to four bytes (tag, letter, tag, letter), which the size checks in the next
// test rely on.
Dict Entries(int n) {
  Dict d;
  for (int i = 0; i < n; ++i) d.emplace_back(std::string(1, char('a' + i)), std::string(1, char('A' + i)));
  return d;
}

TEST(Opack, FifteenEntriesAreClosedByTheTerminator) {
  // 0xEF announces a dictionary that runs to a terminator; fewer entries carry their count.
  auto fifteen = Encode(Entries(15));
  ASSERT_TRUE(fifteen);
  // One tag, 60 entry bytes and the terminator make 62; fourteen entries make 57, with the last
  // value as the final byte.
  ASSERT_EQ(fifteen->size(), 1u + 15 * 4 + 1);
  EXPECT_EQ(fifteen->front(), 0xEF);
  EXPECT_EQ((Bytes(fifteen->end() - 5, fifteen->end())), (Bytes{0x41, 'o', 0x41, 'O', 0x03}));

  auto fourteen = Encode(Entries(14));
  ASSERT_TRUE(fourteen);
  ASSERT_EQ(fourteen->size(), 1u + 14 * 4);
  EXPECT_EQ(fourteen->front(), 0xEE);
  EXPECT_EQ(fourteen->back(), 'N');
}

TEST(Opack, Errors) {
  struct Case {
    const char* name;
    Dict dict;
    std::string want;
  };
  const Case cases[] = {
      {"16 entries", Entries(16), "16 exceeds max size of 0xF"},
      {"40 entries", Entries(40), "40 exceeds max size of 0xF"},
      {"text 256", {{"k", std::string(256, 'x')}}, "string too long: 256"},
      {"bytes 300", {{"k", Bytes(300, 1)}}, "string too long: 300"},
      {"key 256", {{std::string(256, 'k'), std::string("v")}}, "string too long: 256"},
      {"absent value", {{"a", std::string("b")}, {"k", std::monostate{}}}, "can't encode type <nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Encode(c.dict);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace ios::opack
