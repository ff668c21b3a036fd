/*
 * Checks that property lists survive encoding and decoding in XML and binary, and that broken
 * input fails with an exact message. Body cuts the fixed XML header and closing tag off encoder
 * output and Doc puts them around a fragment, so a case spells out just its element. Sample feeds
 * one large value to both round trips. Binary input that must be shaped by hand comes from Craft
 * or from overwriting bytes in encoded output. The tests share no mutable state, so their order
 * does not matter.
 */
#include "platform/plist/plist.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/plist/test_util.h"

namespace {

using namespace ql::plist;

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">";

// The 8 is the length of the closing plist tag.
std::string Body(const Value& v) {
  std::string x = EncodeXML(v);
  EXPECT_EQ(x.substr(0, kHeader.size()), kHeader);
  EXPECT_EQ(x.substr(x.size() - 8), "</plist>");
  return x.substr(kHeader.size(), x.size() - kHeader.size() - 8);
}

std::string Doc(std::string_view body) { return std::string(kHeader) + std::string(body) + "</plist>"; }

// A rich value that exercises every kind, both integer kinds at their limits and non-ASCII text.
Value Sample() {
  // These 300 strings push the object count past what a one-byte reference can number, which
  // RoundTripAndForms needs to see two-byte references.
  Array many;
  for (int i = 0; i < 300; ++i) many.push_back(Value(fmt::format("item-{}", i)));
  // u63 is one more than int64_t can hold. The date is in whole seconds because the XML writer
  // drops fractions, which would break the XML round trip.
  return Value(Dict{
      {"bool", Value(true)},
      {"neg", Value(-1)},
      {"min", Value(std::numeric_limits<int64_t>::min())},
      {"umax", Value(std::numeric_limits<uint64_t>::max())},
      {"u63", Value(uint64_t(1) << 63)},
      {"small", Value(7u)},
      {"u32", Value(4294967296ull)},
      {"real", Value(3.25)},
      {"text", Value("plain & <tagged>")},
      {"unicode", Value("h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80")},
      {"long", Value(std::string(40, 'x'))},
      {"data", Value(Bytes{0, 1, 2, 255})},
      {"empty", Value(Bytes{})},
      {"date", Value(Date{1700000000})},
      {"uid", Value(Uid{42})},
      {"arr", Value(Array{Value(1u), Value(""), Value(Array{}), Value(Dict{})})},
      {"many", Value(std::move(many))},
      {"nested", Value(Dict{{"k", Value(Dict{{"deeper", Value(false)}})}})},
  });
}

// Pins the encoder's exact text. A carriage return becomes a character reference because an XML
// parser would turn a raw one into a newline. The control character 0x07, which XML 1.0 forbids,
// and broken UTF-8 become U+FFFD. Date counts seconds from 1970, so 978307200 is the start of
// 2001, and 1700000000.75 loses its fraction.
TEST(PlistXML, CompactBytes) {
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {Value(true), "<true/>"},
      {Value(false), "<false/>"},
      {Value(-1), "<integer>-1</integer>"},
      {Value(std::numeric_limits<int64_t>::min()), "<integer>-9223372036854775808</integer>"},
      {Value(std::numeric_limits<uint64_t>::max()), "<integer>18446744073709551615</integer>"},
      {Value(0u), "<integer>0</integer>"},
      {Value(3.5), "<real>3.5</real>"},
      {Value(-std::numeric_limits<double>::infinity()), "<real>-infinity</real>"},
      {Value(""), "<string></string>"},
      {Value("a&b<c>d\"e'f\tg\nh\ri"), "<string>a&amp;b&lt;c&gt;d\"e'f\tg\nh&#13;i</string>"},
      {Value(std::string("bell\x07" "end")), "<string>bell\xEF\xBF\xBD" "end</string>"},
      {Value(std::string("bad\xFFutf8\xC3")), "<string>bad\xEF\xBF\xBDutf8\xEF\xBF\xBD</string>"},
      {Value("\xC3\xA9\xF0\x9F\x98\x80"), "<string>\xC3\xA9\xF0\x9F\x98\x80</string>"},
      {Value(Bytes{1, 2, 3}), "<data>AQID</data>"},
      {Value(Bytes(100, 0xAB)), "<data>" + std::string(136, '?') + "</data>"},  // checked below
      {Value(Bytes{}), "<data></data>"},
      {Value(Date{978307200}), "<date>2001-01-01T00:00:00Z</date>"},
      {Value(Date{1700000000.75}), "<date>2023-11-14T22:13:20Z</date>"},
      {Value(Array{}), "<array/>"},
      {Value(Dict{}), "<dict/>"},
      {Value(Uid{7}), "<dict><key>CF$UID</key><integer>7</integer></dict>"},
      {Value(Dict{{"b", Value(1)}, {"a&", Value(Array{Value("x"), Value(false)})}}),
       "<dict><key>b</key><integer>1</integer><key>a&amp;</key><array><string>x</string><false/></array></dict>"},
  };
  for (const auto& c : cases) {
    std::string got = Body(c.in);
    // A question mark marks the case compared by size: 100 bytes make 34 base64 groups, the last
    // one padded, so 34 * 4 = 136 characters.
    if (c.want.find('?') != std::string::npos) {
      // 100 bytes of base64 on one line: no line breaks anywhere.
      EXPECT_EQ(got.size(), c.want.size());
      EXPECT_EQ(got.find('\n'), std::string::npos);
      continue;
    }
    EXPECT_EQ(got, c.want);
  }
}

// A minus sign selects the signed range, down to -2^63; without one the number is unsigned, up to
// 2^64 - 1. Surrounding spaces and a 0x prefix are accepted.
TEST(PlistXML, ReadsIntegersByTheirSign) {
  auto v = DecodeXML(Doc(
      "<array><integer>-1</integer><integer>18446744073709551615</integer><integer>5</integer>"
      "<integer> 0x10 </integer><integer>-9223372036854775808</integer><integer>-0</integer></array>"));
  ASSERT_TRUE(v) << v.error().Message();
  const Array& a = *v->AsArray();
  EXPECT_EQ(a[0], Value(-1));
  EXPECT_EQ(a[1], Value(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(a[2], Value(5u));
  EXPECT_EQ(a[3], Value(16u));
  EXPECT_EQ(a[4], Value(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(a[5], Value(0u));
  // Conversions to a type that cannot hold the value give nullopt instead of wrapping.
  EXPECT_EQ(a[2].ToInt64(), 5);
  EXPECT_EQ(a[0].ToUint64(), std::nullopt);
  EXPECT_EQ(a[1].ToInt64(), std::nullopt);
}

// XML has no element for a Uid, so it travels as a dict whose one key is CF$UID with an integer
// value. A string value or a second key leaves an ordinary dict.
TEST(PlistXML, UidDictionaryShape) {
  auto v = DecodeXML(Doc(
      "<array><dict><key>CF$UID</key><integer>3</integer></dict>"
      "<dict><key>CF$UID</key><string>3</string></dict>"
      "<dict><key>CF$UID</key><integer>1</integer><key>x</key><true/></dict></array>"));
  ASSERT_TRUE(v) << v.error().Message();
  const Array& a = *v->AsArray();
  EXPECT_EQ(a[0], Value(Uid{3}));
  EXPECT_TRUE(a[1].Is(Kind::Dict));
  EXPECT_TRUE(a[2].Is(Kind::Dict));
}

// White space inside base64 is skipped, so AQID and BA== join to the bytes 1 2 3 4. The reader
// keeps a date's fraction although the writer drops it: 1.5 seconds into 2001 is 978307201.5.
TEST(PlistXML, AcceptsIndentedDocumentsAndBareValues) {
  std::string indented =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n\t<key>A</key>\n\t<string> keep  spaces </string>\n"
      "\t<key>D</key>\n\t<data>\n\tAQID\n\tBA==\n\t</data>\n\t<key>E</key>\n\t<date>2001-01-01T00:00:01.5Z</date>\n"
      "\t<key>A</key>\n\t<real>1e3</real>\n</dict>\n</plist>\n";
  auto v = Decode(indented);
  ASSERT_TRUE(v) << v.error().Message();
  // A repeated key keeps its first place and takes the later value.
  EXPECT_EQ(*v, Value(Dict{{"A", Value(1000.0)}, {"D", Value(Bytes{1, 2, 3, 4})}, {"E", Value(Date{978307201.5})}}));
  auto bare = Decode(std::string_view("<string>x</string>"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, Value("x"));
}

TEST(PlistXML, RoundTrip) {
  Value s = Sample();
  auto back = DecodeXML(EncodeXML(s));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);
}

TEST(PlistXML, Errors) {
  // The arrays are never closed, so the depth error must be raised while they open, before the
  // parser meets the mismatched closing plist tag.
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "<array>";
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {Doc("<data>AQ!D</data>"), "plist: invalid base64 data at line 3"},
      {Doc("<data>A</data>"), "plist: invalid base64 data at line 3"},
      {Doc("<integer>12a</integer>"), "plist: invalid integer \"12a\" at line 3"},
      {Doc("<integer>18446744073709551616</integer>"), "plist: integer \"18446744073709551616\" out of range at line 3"},
      {Doc("<integer>-9223372036854775809</integer>"), "plist: integer \"-9223372036854775809\" out of range at line 3"},
      {Doc("<integer></integer>"), "plist: invalid integer \"\" at line 3"},
      {Doc("<real>1.2.3</real>"), "plist: invalid real \"1.2.3\" at line 3"},
      {Doc("<date>2001-13-01T00:00:00Z</date>"), "plist: invalid date \"2001-13-01T00:00:00Z\" at line 3"},
      {Doc("<dict><key>a</key></dict>"), "plist: dict key \"a\" without a value at line 3"},
      {Doc("<dict><string>a</string></dict>"), "plist: <string> where a dict key was expected at line 3"},
      {Doc("<array><key>a</key></array>"), "plist: <key> outside a dict at line 3"},
      {Doc("<blob/>"), "plist: unknown element <blob> at line 3"},
      {Doc("<string><true/></string>"), "plist: element <true> inside <string> at line 3"},
      {Doc("<true/><false/>"), "plist: more than one value in <plist> at line 3"},
      {Doc("hello"), "plist: text outside a value element at line 3"},
      {Doc(""), "plist: empty <plist> at line 3"},
      {Doc(deep), "plist: nesting too deep at line 3"},
      {"", "plist: XML syntax error at line 1 column 0: no element found"},
      {Doc("<string>x</strin>"), "plist: XML syntax error at line 3 column *"},
      {"<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaa\">]><plist><string>&a;</string></plist>",
       "plist: entity declarations are not allowed at line 1"},
  };
  for (const auto& c : cases) {
    auto v = DecodeXML(c.doc);
    ASSERT_FALSE(v) << c.want;
    // The asterisk leaves the column number open; the text before it is compared as a prefix.
    if (c.want.ends_with('*'))
      EXPECT_TRUE(v.error().Message().starts_with(c.want.substr(0, c.want.size() - 1))) << v.error().Message();
    else
      EXPECT_EQ(v.error().Message(), c.want);
  }
}

// ---- binary ----

TEST(PlistBinary, RoundTripAndForms) {
  Value s = Sample();
  Bytes b = EncodeBinary(s);
  ASSERT_EQ(DetectFormat(b), Format::Binary);
  auto back = Decode(b);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);
  // More than 255 objects: references take two bytes.
  EXPECT_EQ(b[b.size() - 25], 2);

  // Wire forms chosen by the writer.
  auto objectBytes = [](const Value& v) {
    // The last 8 bytes hold the offset table's position, high byte first, and the objects lie
    // between the 8-byte magic and that table. For the string "ab" the table starts at 11, so
    // bytes 8 to 10 are returned.
    Bytes e = EncodeBinary(v);
    size_t table = 0;
    for (int i = 0; i < 8; ++i) table = table << 8 | e[e.size() - 8 + i];
    return Bytes(e.begin() + 8, e.begin() + table);
  };
  // A 4-byte integer reads back unsigned but an 8-byte one signed, so -1 takes 8 bytes. The
  // largest uint64_t needs 16 with a zero upper half, since in 8 bytes it would have the same bits
  // as -1.
  EXPECT_EQ(objectBytes(Value(-1)), (Bytes{0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(objectBytes(Value(300)), (Bytes{0x11, 0x01, 0x2C}));
  EXPECT_EQ(objectBytes(Value(std::numeric_limits<uint64_t>::max())),
            (Bytes{0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // The low half of a Uid marker is its byte count minus one; for strings it is the length in
  // characters or UTF-16 units. In the dict, 0xD1 means one pair, then come the object numbers of
  // key and value; the dict itself is object 0.
  EXPECT_EQ(objectBytes(Value(Uid{0x1234})), (Bytes{0x81, 0x12, 0x34}));
  EXPECT_EQ(objectBytes(Value("ab")), (Bytes{0x52, 'a', 'b'}));
  EXPECT_EQ(objectBytes(Value("\xC3\xA9")), (Bytes{0x61, 0x00, 0xE9}));
  EXPECT_EQ(objectBytes(Value(Dict{{"k", Value(true)}})), (Bytes{0xD1, 0x01, 0x02, 0x51, 'k', 0x09}));
}

// Builds a binary property list from raw objects (one-byte offsets and references).
Bytes Craft(const std::vector<Bytes>& objects, uint64_t top = 0, uint8_t refSize = 1,
            uint64_t numObjects = ~uint64_t(0)) {
  Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<size_t> offsets;
  for (const Bytes& o : objects) {
    offsets.push_back(out.size());
    out.insert(out.end(), o.begin(), o.end());
  }
  size_t table = out.size();
  // Offsets are cut to one byte, so objects must start below 256. The largest use here starts its
  // last object at 8 + 60 * 3 = 188.
  for (size_t off : offsets) out.push_back(uint8_t(off));
  Bytes trailer(32, 0);
  // Byte 6 is the offset width and byte 7 the reference size. Three 8-byte numbers follow, high
  // byte first: object count, top object and table position.
  trailer[6] = 1;
  trailer[7] = refSize;
  // The all-ones default means the real count; another value is written as given, so a case can
  // claim a false one.
  uint64_t n = numObjects == ~uint64_t(0) ? objects.size() : numObjects;
  for (int i = 0; i < 8; ++i) {
    trailer[8 + i] = uint8_t(n >> (56 - 8 * i));
    trailer[16 + i] = uint8_t(top >> (56 - 8 * i));
    trailer[24 + i] = uint8_t(uint64_t(table) >> (56 - 8 * i));
  }
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// A 16-byte integer passes when its value fits 64 bits, as -2 does. 0x40200000 is 2.5 as a 32-bit
// float, and date 0 is the start of 2001, the format's epoch. Marker 0x5F says that the length
// follows as an integer object, here 2.
TEST(PlistBinary, ReadsForeignWidths) {
  auto v = DecodeBinary(Craft({
      {0xA6, 1, 2, 3, 4, 5, 6},
      {0x12, 0xFF, 0xFF, 0xFF, 0xFF},                      // 4-byte: unsigned
      {0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},  // -2
      {0x22, 0x40, 0x20, 0x00, 0x00},                      // float 2.5
      {0x33, 0, 0, 0, 0, 0, 0, 0, 0},                      // 2001-01-01
      {0x5F, 0x10, 0x02, 'h', 0xE9},                       // 8-bit text with a Latin-1 byte
      {0x63, 0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x41},          // surrogate pair + "A"
  }));
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, Value(Array{Value(4294967295u), Value(-2), Value(2.5), Value(Date{978307200}),
                            Value("h\xC3\xA9"), Value("\xF0\x9F\x98\x80" "A")}));
}

// Key references come before value references, so 1 2 1 3 4 5 pairs key 1 with object 3, key 2
// with 4 and key 1 again with 5. The last pair replaces the value and adds no entry.
TEST(PlistBinary, RepeatedKeysKeepTheirFirstPlaceAndTheLastValue) {
  // {a: 1, b: 2, a: 3} with the key object "a" referenced twice.
  auto small = DecodeBinary(Craft({{0xD3, 1, 2, 1, 3, 4, 5}, {0x51, 'a'}, {0x51, 'b'}, {0x10, 1}, {0x10, 2}, {0x10, 3}}));
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ(*small, Value(Dict{{"a", Value(3u)}, {"b", Value(2u)}}));

  // A large (indexed) dict: 300 distinct keys, then "k000" again, made by renaming the last key
  // "k300" in the encoded bytes.
  Dict big;
  for (int i = 0; i <= 300; ++i) big.Set(fmt::format("k{:03}", i), Value(uint64_t(i)));
  Bytes bytes = EncodeBinary(Value(big));
  const std::string last = "k300";
  // Changing one digit keeps the key's length, so the offsets and the trailer stay valid. Of the
  // 301 keys two are then equal, which leaves 300 entries, and k000 holds 300 instead of 0.
  auto at = std::search(bytes.begin(), bytes.end(), last.begin(), last.end());
  ASSERT_NE(at, bytes.end());
  at[1] = '0';
  auto back = DecodeBinary(bytes);
  ASSERT_TRUE(back) << back.error().Message();
  const Dict& d = *back->AsDict();
  ASSERT_EQ(d.size(), 300u);
  EXPECT_EQ(d.begin()->first, "k000");
  EXPECT_EQ(*d.Find("k000"), Value(300u));
  EXPECT_EQ(*d.Find("k299"), Value(299u));
  EXPECT_EQ(d.Find("k300"), nullptr);
}

TEST(PlistBinary, Errors) {
  Bytes good = EncodeBinary(Value(Array{Value(1), Value("x")}));
  // Losing the last byte shifts the trailer, which is found from the end, so its fields are read
  // from the wrong bytes.
  Bytes truncated(good.begin(), good.end() - 1);
  Value deep = Value(Array{});
  for (int i = 0; i < 600; ++i) deep = Value(Array{std::move(deep)});
  // Doubling arrays: 60 levels that each reference the next one twice.
  std::vector<Bytes> bomb;
  // The 61 objects take 181 bytes, yet following the references would reach the last one 2^60
  // times. There is no cycle and the depth stays far below 512, so the limit on expanded size has
  // to stop it.
  for (int i = 0; i < 60; ++i) bomb.push_back({0xA2, uint8_t(i + 1), uint8_t(i + 1)});
  bomb.push_back({0x50});

  struct Case {
    // One 0x09 object puts the table at 9 and the end at 9 + 1 + 32 = 42. In the array and dict
    // cases offset 9 is the reference itself, one past the marker at 8. The data length 2^63 - 1
    // would overflow a signed sum with its offset.
    Bytes in;
    std::string want;
  } cases[] = {
      {Bytes(good.begin(), good.begin() + 20), "plist: binary data too short (20 bytes)"},
      {truncated, ""},  // any trailer error; the text depends on which field the cut shifted
      {Craft({{0x09}}, 1), "plist: bad trailer: top object 1 of 1 objects"},
      {Craft({{0x09}}, 0, 0), "plist: bad trailer: reference size 0"},
      {Craft({{0x09}}, 0, 1, 1000), "plist: bad trailer: offset table at 9 for 1000 objects does not fit in 42 bytes"},
      {Craft({{0xA1, 17}, {0x09}}), "plist: invalid object reference 17 at offset 9 (2 objects)"},
      {Craft({{0xA1, 1}, {0xA1, 0}}), "plist: reference cycle through object 0"},
      {Craft({{0xA1, 0}}), "plist: reference cycle through object 0"},
      {EncodeBinary(deep), "plist: nesting deeper than 512 levels"},
      {Craft({{0x6F, 0x10, 0x40, 0x00, 0x41}}), "plist: string of 64 UTF-16 units at offset 8 runs past the end of the data"},
      {Craft({{0x61, 0xDC, 0x00}}), "plist: invalid UTF-16 (unpaired surrogate) in string at offset 8"},
      {Craft({{0x4F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}),
       "plist: data of 9223372036854775807 bytes at offset 8 runs past the end of the data"},
      {Craft({{0x14, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}), "plist: integer at offset 8 does not fit in 64 bits"},
      {Craft({{0xD1, 1, 2}, {0x10, 1}, {0x09}}), "plist: dict key at offset 9 is not a string"},
      {Craft({{0x00}}), "plist: unsupported object type 0x00 at offset 8"},
      {Craft({{0xC1, 0}}), "plist: unsupported object type 0xc1 at offset 8"},
      {Craft({{0x51}}), "plist: string of 1 bytes at offset 8 runs past the end of the data"},
      {Craft(bomb), "plist: shared objects expand beyond the size limit"},
  };
  for (const auto& c : cases) {
    auto v = DecodeBinary(c.in);
    ASSERT_FALSE(v) << c.want;
    if (c.want.empty())
      EXPECT_TRUE(v.error().Message().starts_with("plist: ")) << v.error().Message();
    else
      EXPECT_EQ(v.error().Message(), c.want);
  }
  // An object offset that points into the trailer.
  Bytes bad = Craft({{0x09}});
  // Index 9 is the one entry of the offset table. Its new value, 42 - 2 = 40, lies inside the
  // input but in the trailer, so comparing it with the total size alone would not catch it.
  bad[9] = uint8_t(bad.size() - 2);
  auto v = DecodeBinary(bad);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), fmt::format("plist: object 0 has offset {} outside the data", bad.size() - 2));
}

// Large dictionaries with a repeated key decode whole in both forms: the repeated key keeps its
// first place and takes the last value. How the cost grows with the key count is measured by the
// benchmarks, not here.
TEST(Plist, ManyKeysWithARepeatedKeyDecode) {
  // The loop includes n, so it makes 80001 keys. Renaming the last to the first, which has the
  // same length and so keeps the binary offsets valid, leaves n entries and the value n under
  // k000000.
  const int n = 80000;
  Dict d;
  for (int i = 0; i <= n; ++i) d.Set(fmt::format("k{:06}", i), Value(uint64_t(i)));
  std::string xml = EncodeXML(Value(d));
  Bytes bin = EncodeBinary(Value(d));
  const std::string last = fmt::format("k{:06}", n), first = "k000000";
  xml.replace(xml.rfind(last), last.size(), first);
  std::copy(first.begin(), first.end(), std::search(bin.begin(), bin.end(), last.begin(), last.end()));
  for (auto v : {DecodeXML(xml), DecodeBinary(bin)}) {
    ASSERT_TRUE(v);
    ASSERT_EQ(v->AsDict()->size(), size_t(n));
    EXPECT_EQ(*v->AsDict()->Find("k000000"), Value(uint64_t(n)));
  }
}

TEST(Plist, DecodePicksTheForm) {
  auto x = Decode(EncodeXML(Value(5u)));
  auto b = Decode(EncodeBinary(Value(5u)));
  ASSERT_TRUE(x && b);
  EXPECT_EQ(*x, *b);
  // Three bytes of the magic are not enough and count as XML. With all eight present the binary
  // reader takes over, so junk fails as too short and not as an XML syntax error.
  EXPECT_EQ(DetectFormat(Bytes{'b', 'p', 'l'}), Format::XML);
  auto junk = Decode(std::string_view("bplist00"));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Message(), "plist: binary data too short (8 bytes)");
}

}  // namespace
