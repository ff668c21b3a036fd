/*
 * Checks the fixed-width loads, stores and appends for both byte orders against two eight-byte
 * patterns. The first test holds the loads against values written out by hand. The second feeds
 * loaded values to the stores and appends and expects the source bytes back, so it rests on the
 * first: an error mirrored in load and store would cancel out there.
 */
#include "platform/base/bytes.h"

#include <gtest/gtest.h>

#include <array>

namespace ql::io {
namespace {

// Every byte differs, so a swapped or skipped one changes the result.
constexpr std::array<uint8_t, 8> kCounting{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
// High bits set in every byte: a load that widens through a signed int would smear them.
constexpr std::array<uint8_t, 8> kHigh{0x80, 0xFF, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xFE};

// Every load is widened to uint64_t, so stray upper bits show as well: LE16 of 80 FF must be
// 0xFF80, with nothing set above bit 15.
TEST(ByteOrder, LoadsEachWidthAndOrder) {
  struct Case {
    const char* name;
    uint64_t counting, high;
    uint64_t (*get)(const uint8_t*);
  };
  const Case cases[] = {
      {"LE16", 0x0201, 0xFF80, [](const uint8_t* p) -> uint64_t { return GetLE16(p); }},
      {"LE32", 0x04030201, 0xA090FF80, [](const uint8_t* p) -> uint64_t { return GetLE32(p); }},
      {"LE64", 0x0807060504030201, 0xFED0C0B0A090FF80, [](const uint8_t* p) -> uint64_t { return GetLE64(p); }},
      {"BE16", 0x0102, 0x80FF, [](const uint8_t* p) -> uint64_t { return GetBE16(p); }},
      {"BE24", 0x010203, 0x80FF90, [](const uint8_t* p) -> uint64_t { return GetBE24(p); }},
      {"BE32", 0x01020304, 0x80FF90A0, [](const uint8_t* p) -> uint64_t { return GetBE32(p); }},
      {"BE64", 0x0102030405060708, 0x80FF90A0B0C0D0FE, [](const uint8_t* p) -> uint64_t { return GetBE64(p); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.get(kCounting.data()), c.counting) << c.name;
    EXPECT_EQ(c.get(kHigh.data()), c.high) << c.name;
  }
  // Constant evaluation also rules out a load through reinterpret_cast, which is not allowed
  // there.
  static_assert(GetBE32(kHigh.data()) == 0x80FF90A0, "loads work at compile time");
}

// Runs each width over both patterns, storing into a buffer with guard bytes and appending to one
// that already has content.
TEST(ByteOrder, StoresAndAppendsGiveTheLoadedBytesBack) {
  struct Case {
    const char* name;
    size_t width;
    void (*put)(uint8_t*, const uint8_t*);
    // Null where there is no append to test, as for BE24.
    void (*append)(Bytes&, const uint8_t*);
  };
  const Case cases[] = {
      {"LE16", 2, [](uint8_t* o, const uint8_t* p) { PutLE16(o, GetLE16(p)); },
       [](Bytes& b, const uint8_t* p) { AppendLE16(b, GetLE16(p)); }},
      {"LE32", 4, [](uint8_t* o, const uint8_t* p) { PutLE32(o, GetLE32(p)); },
       [](Bytes& b, const uint8_t* p) { AppendLE32(b, GetLE32(p)); }},
      {"LE64", 8, [](uint8_t* o, const uint8_t* p) { PutLE64(o, GetLE64(p)); },
       [](Bytes& b, const uint8_t* p) { AppendLE64(b, GetLE64(p)); }},
      {"BE16", 2, [](uint8_t* o, const uint8_t* p) { PutBE16(o, GetBE16(p)); },
       [](Bytes& b, const uint8_t* p) { AppendBE16(b, GetBE16(p)); }},
      {"BE24", 3, [](uint8_t* o, const uint8_t* p) { PutBE24(o, GetBE24(p)); }, nullptr},
      {"BE32", 4, [](uint8_t* o, const uint8_t* p) { PutBE32(o, GetBE32(p)); },
       [](Bytes& b, const uint8_t* p) { AppendBE32(b, GetBE32(p)); }},
      {"BE64", 8, [](uint8_t* o, const uint8_t* p) { PutBE64(o, GetBE64(p)); },
       [](Bytes& b, const uint8_t* p) { AppendBE64(b, GetBE64(p)); }},
  };
  for (const auto& c : cases) {
    for (const auto* in : {kCounting.data(), kHigh.data()}) {
      // The bytes around the store stay untouched.
      std::array<uint8_t, 10> out;
      // 0xEE occurs in neither pattern, so a stray write shows. Ten bytes hold the widest store,
      // 8, with one guard byte on each side.
      out.fill(0xEE);
      c.put(out.data() + 1, in);
      EXPECT_EQ(out[0], 0xEE) << c.name;
      EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + 1 + c.width), Bytes(in, in + c.width)) << c.name;
      EXPECT_EQ(out[1 + c.width], 0xEE) << c.name;
      if (!c.append) continue;
      // Starts with one byte in place, so an append that overwrites or clears is caught.
      Bytes b{0x42};
      c.append(b, in);
      ASSERT_EQ(b.size(), 1 + c.width) << c.name;
      EXPECT_EQ(b[0], 0x42) << c.name;
      EXPECT_EQ(Bytes(b.begin() + 1, b.end()), Bytes(in, in + c.width)) << c.name;
    }
  }
}

}  // namespace
}  // namespace ql::io
