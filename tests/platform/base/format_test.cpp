/*
 * Pins the exact text that ql::V and ql::PlusV give for records, containers, pointers, errors and
 * numbers, and how ql::CutText shortens long text. The structs at the top are sample records, made
 * printable by QL_RECORD. Each test builds its own values and compares whole strings, so a changed
 * space or bracket fails it.
 */
#include "platform/base/format.h"

#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

namespace fmt_test {

struct StartSessionResponse {
  bool EnableSessionSSL = false;
  std::string Request;
  std::string SessionID;
  std::string Error;
};
// The expected strings spell out these members in this order, so adding or moving one means
// updating them.
QL_RECORD(StartSessionResponse, EnableSessionSSL, Request, SessionID, Error)

struct Props {
  int64_t DeviceID = 0;
  std::string SerialNumber;
};
QL_RECORD(Props, DeviceID, SerialNumber)

struct Entry {
  int64_t DeviceID = 0;
  std::string MessageType;
  Props Properties;
  std::optional<Props> Extra;
  std::vector<uint8_t> Raw;
  std::map<std::string, int> Counts;
};
QL_RECORD(Entry, DeviceID, (MessageType, ql::PlistKey("Type")), Properties, Extra, Raw, Counts)

}  // namespace fmt_test

namespace {

using fmt_test::Entry;
using fmt_test::StartSessionResponse;

TEST(Format, RecordPlainAndWithNames) {
  StartSessionResponse r;
  r.SessionID = "abc";
  // An empty string prints as nothing but keeps its separator: hence two spaces before abc and one
  // before the closing brace.
  EXPECT_EQ(ql::V(r), "{false  abc }");
  EXPECT_EQ(ql::PlusV(r), "{EnableSessionSSL:false Request: SessionID:abc Error:}");
  EXPECT_EQ(ql::PlusV(StartSessionResponse{}), "{EnableSessionSSL:false Request: SessionID: Error:}");
}

TEST(Format, NestedRecordsOptionalsBytesAndMaps) {
  Entry e;
  e.DeviceID = 7;
  e.MessageType = "Attached";
  e.Properties = {3, "udid-1"};
  e.Raw = {1, 2, 3};
  e.Counts = {{"b", 2}, {"a", 1}};
  // %+v shows the member name even where the property-list key differs.
  EXPECT_EQ(ql::V(e), "{7 Attached {3 udid-1} <nil> [1 2 3] map[a:1 b:2]}");
  EXPECT_EQ(ql::PlusV(e),
            "{DeviceID:7 MessageType:Attached Properties:{DeviceID:3 SerialNumber:udid-1} Extra:<nil> "
            "Raw:[1 2 3] Counts:map[a:1 b:2]}");
  // A filled optional prints as the bare value, with no wrapper to tell it from a plain Props; an
  // empty one gives <nil>.
  e.Extra = fmt_test::Props{4, "x"};
  EXPECT_EQ(ql::PlusV(e.Extra), "{DeviceID:4 SerialNumber:x}");
}

TEST(Format, ListsMapsAndScalars) {
  EXPECT_EQ(ql::V(std::vector<std::string>{"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(ql::V(std::vector<std::string>{}), "[]");
  EXPECT_EQ(ql::V(std::vector<std::vector<int>>{{1, 2}, {}}), "[[1 2] []]");
  std::unordered_map<std::string, std::string> um{{"z", "1"}, {"m", "2"}, {"a", "3"}};
  // An unordered_map has no order of its own, so this text holds only if the keys are sorted for
  // printing.
  EXPECT_EQ(ql::V(um), "map[a:3 m:2 z:1]");
  // Keys follow numeric order; as text, 10 would come before 2.
  EXPECT_EQ(ql::V(std::map<int, bool>{{10, true}, {2, false}}), "map[2:false 10:true]");
  EXPECT_EQ(ql::V(true), "true");
  // Written as a subtraction because 9223372036854775808 does not fit in int64_t, even with a
  // minus in front.
  EXPECT_EQ(ql::V(int64_t(-9223372036854775807 - 1)), "-9223372036854775808");
  EXPECT_EQ(ql::V(uint64_t(18446744073709551615u)), "18446744073709551615");
  // A byte must print as a number, not as a character.
  EXPECT_EQ(ql::V(uint8_t(200)), "200");
  EXPECT_EQ(ql::V(std::optional<int>()), "<nil>");
  EXPECT_EQ(ql::V(std::shared_ptr<int>()), "<nil>");
  EXPECT_EQ(ql::V(std::make_shared<int>(5)), "5");
  EXPECT_EQ(ql::V(ql::Error("boom")), "boom");
  EXPECT_EQ(fmt::format("StartSession failed: {} error: {}", ql::PlusV(StartSessionResponse{}), ql::V(ql::Error("x"))),
            "StartSession failed: {EnableSessionSSL:false Request: SessionID: Error:} error: x");
}

// The cases straddle the change to exponent form: 123456.789 and 0.0001 stay plain, while 1e6 and
// 0.00001 do not. Exponents have a sign and at least two digits.
TEST(Format, RealsUseShortestDigits) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},          {3.5, "3.5"},        {-2, "-2"},          {100000, "100000"},
      {1e6, "1e+06"},    {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"}, {0.1, "0.1"},      {1e21, "1e+21"},     {123456.789, "123456.789"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1.0 / 0.0, "+Inf"}, {-1.0 / 0.0, "-Inf"}, {0.0 / 0.0, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(ql::V(c.in), c.want) << c.want;
}

TEST(Format, CutTextKeepsErrorTextsShort) {
  struct Case {
    std::string in;
    // Limits the kept bytes only; the suffix comes on top and gives the full original size. Text
    // of exactly this length stays whole.
    size_t max;
    std::string want;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... (5 bytes)"},
      {"ab\xC3\xA9z", 3, "ab... (5 bytes)"},  // never inside the two bytes of the e acute
      {"ab\xC3\xA9z", 4, "ab\xC3\xA9... (5 bytes)"},
      {std::string(1 << 20, 'k'), ql::kMaxTextInError, std::string(ql::kMaxTextInError, 'k') + "... (1048576 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ql::CutText(c.in, c.max), c.want) << c.want;
}

}  // namespace
