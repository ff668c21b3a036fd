/*
 * Checks how C++ records become property-list values and how such values fill records again. The
 * records in map_test name their fields through QL_RECORD, with options that rename a key, omit an
 * empty field or keep a field off the wire. Tests pass them through ToValue and FromValue
 * directly, or through the marshal and unmarshal calls that add the XML or binary step. The same
 * field lists drive the text made by ql::V and ql::PlusV, whose output is pinned here too.
 */
#include "platform/plist/mapping.h"

#include <limits>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/format.h"
#include "tests/platform/plist/test_util.h"

namespace map_test {

using ql::plist::Bytes;
using ql::plist::Value;

struct connectMessage {
  std::string BundleID = "tetherkit.control";
  std::string MessageType = "Connect";
  uint32_t LibUSBMuxVersion = 3;
  uint32_t DeviceID = 0;
  uint16_t PortNumber = 0;
};
// The order of this list is the order of the keys in the output. A bare name is its own key, while
// a field in parentheses carries options; LibUSBMuxVersion travels as kLibUSBMuxVersion.
QL_RECORD(connectMessage, BundleID, MessageType, (LibUSBMuxVersion, ql::PlistKey("kLibUSBMuxVersion")), DeviceID,
          PortNumber)

struct valueRequest {
  std::string Label = "tetherkit.control";
  std::string Key;
  std::string Request = "GetValue";
  std::string Domain;
  std::optional<ql::plist::Value> Value;  // qualified: the member name hides the type
};
// OmitEmpty drops an empty string or an absent optional, so a default valueRequest encodes just
// Label and Request.
QL_RECORD(valueRequest, Label, (Key, ql::OmitEmpty), Request, (Domain, ql::OmitEmpty), (Value, ql::OmitEmpty))

struct Props {
  int64_t DeviceID = 0;
  std::string SerialNumber;
};
QL_RECORD(Props, DeviceID, SerialNumber)

// Not a property-list type: only the renderer sees it.
struct Provider {
  int port = 0;
};
// Gives the Rsd field its text, so an Entry holding Provider{9} prints "port 9". The bool is
// ignored.
inline void QlRender(std::string& out, const Provider& p, bool) { out += fmt::format("port {}", p.port); }

struct Entry {
  int64_t DeviceID = 0;
  std::string MessageType;
  Props Properties;
  std::string Address;  // never on the wire
  std::optional<Provider> Rsd;
};
// NoPlist keeps Address and Rsd out of encoding and decoding, but the renderer still prints them.
QL_RECORD(Entry, DeviceID, MessageType, Properties, (Address, ql::NoPlist), (Rsd, ql::NoPlist))

struct DeviceList {
  // C++ lets a data member share its class's name as long as the class declares no constructor, so
  // this struct must not gain one.
  std::vector<Entry> DeviceList;
};
QL_RECORD(DeviceList, DeviceList)

struct Everything {
  bool B = false;
  int32_t I32 = 0;
  uint64_t U64 = 0;
  int8_t I8 = 0;
  double D = 0;
  std::string S;
  Bytes Data;
  ql::plist::Date When;
  ql::plist::Uid Ref;
  Value Any;
  ql::plist::Dict Extra;
  std::optional<int64_t> Maybe;
  std::vector<int64_t> Families;
  std::map<std::string, Bytes> Nvram;
};
// A new field must be added here as well as in the struct, or the mapping does not see it.
QL_RECORD(Everything, B, I32, U64, I8, D, S, Data, When, Ref, Any, Extra, Maybe, Families, Nvram)

}  // namespace map_test

namespace {

using namespace ql::plist;
using namespace map_test;

std::string Body(const std::string& x) {
  // The opening plist tag is 21 characters long and the closing one 8.
  size_t start = x.find("<plist version=\"1.0\">") + 21;
  return x.substr(start, x.size() - start - 8);
}

TEST(PlistMapping, RecordsEncodeInFieldOrderWithKeysAndOmissions) {
  connectMessage c;
  c.DeviceID = 5;
  c.PortNumber = 32498;
  EXPECT_EQ(Body(MarshalXML(c)),
            "<dict><key>BundleID</key><string>tetherkit.control</string><key>MessageType</key><string>Connect</string>"
            "<key>kLibUSBMuxVersion</key><integer>3</integer><key>DeviceID</key><integer>5</integer>"
            "<key>PortNumber</key><integer>32498</integer></dict>");

  valueRequest all;
  EXPECT_EQ(Body(MarshalXML(all)),
            "<dict><key>Label</key><string>tetherkit.control</string><key>Request</key><string>GetValue</string></dict>");
  valueRequest one;
  one.Key = "ProductVersion";
  // A present optional is written even when it holds false: OmitEmpty looks at whether the
  // optional is set, not at the value inside.
  one.Value = Value(false);
  EXPECT_EQ(ToValue(one), Value(Dict{{"Label", Value("tetherkit.control")},
                                     {"Key", Value("ProductVersion")},
                                     {"Request", Value("GetValue")},
                                     {"Value", Value(false)}}));

  Entry e{1, "Attached", {2, "u"}, "fd00::1", Provider{9}};
  EXPECT_EQ(ql::V(e), "{1 Attached {2 u} fd00::1 port 9}");
  EXPECT_EQ(ToValue(e), Value(Dict{{"DeviceID", Value(1)},
                                   {"MessageType", Value("Attached")},
                                   {"Properties", Value(Dict{{"DeviceID", Value(2)}, {"SerialNumber", Value("u")}})}}));
}

TEST(PlistMapping, RoundTripEveryFieldType) {
  Everything x;
  x.B = true;
  x.I32 = -7;
  x.U64 = std::numeric_limits<uint64_t>::max();
  x.I8 = -128;
  x.D = 0.5;
  x.S = "s";
  x.Data = {9, 8};
  x.When = Date{1e9};
  x.Ref = Uid{3};
  x.Any = Value(Array{Value("a"), Value(1u)});  // non-negative integers read back unsigned
  x.Extra = Dict{{"k", Value(true)}};
  x.Maybe = 12;
  x.Families = {1, 2};
  x.Nvram = {{"auto-boot", Bytes{'t', 'r', 'u', 'e'}}};
  for (bool binary : {false, true}) {
    // A fresh record for each form, so that nothing from the XML pass can hide a field the binary
    // pass fails to fill.
    Everything back;
    ql::Status st = binary ? UnmarshalInto(MarshalBinary(x), back, Mapping::Strict)
                       : UnmarshalInto(MarshalXML(x), back, Mapping::Strict);
    ASSERT_TRUE(st) << st.error().Message();
    // The record has no equality operator, so both sides are compared as Values. A field left out
    // of QL_RECORD would be absent from both and go unnoticed.
    EXPECT_EQ(ToValue(back), ToValue(x)) << (binary ? "binary" : "xml");
  }
}

TEST(PlistMapping, IntegerFieldsTakeEitherKindWhenTheValueFits) {
  // The limits are those of int32_t: 2^31 is one too many, while -2^31 just fits. A real is
  // refused even when it is whole, as 2.0 is. Failing cases expect 0, the field's initial value,
  // because a refused value is not stored.
  struct Case {
    Value in;
    bool ok;
    int64_t want;
  } cases[] = {
      {Value(5u), true, 5},
      {Value(-5), true, -5},
      {Value(uint64_t(1) << 31), false, 0},  // above int32
      {Value(int64_t(-1) << 31), true, int64_t(-1) << 31},
      {Value(std::numeric_limits<uint64_t>::max()), false, 0},
      {Value(2.0), false, 0},
  };
  for (const auto& c : cases) {
    Everything e;
    ql::Status st = FromValue(Value(Dict{{"I32", c.in}}), e, Mapping::Strict);
    EXPECT_EQ(st.has_value(), c.ok) << ql::V(c.in);
    EXPECT_EQ(e.I32, c.want) << ql::V(c.in);
  }
  Everything u;
  // Signedness does not matter when the value fits, and a double field also takes an integer.
  ASSERT_TRUE(FromValue(Value(Dict{{"U64", Value(7)}, {"D", Value(3u)}}), u, Mapping::Strict));
  EXPECT_EQ(u.U64, 7u);
  EXPECT_EQ(u.D, 3.0);
  auto st = FromValue(Value(Dict{{"U64", Value(-1)}}), u, Mapping::Strict);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "plist: field U64: expected integer in range, got signed integer");
}

TEST(PlistMapping, LenientLeavesMismatchesEmptyStrictNamesThem) {
  Value reply(Dict{{"DeviceList",
                    Value(Array{Value(Dict{{"DeviceID", Value(3u)}, {"MessageType", Value("Attached")},
                                           {"Properties", Value(Dict{{"SerialNumber", Value("A")}})}}),
                                Value(Dict{{"DeviceID", Value("four")},
                                           {"MessageType", Value("Attached")},
                                           {"Properties", Value(Dict{{"DeviceID", Value(Array{})},
                                                                     {"SerialNumber", Value("B")}})}}),
                                Value("not a dict")})}});
  DeviceList lenient;
  ASSERT_TRUE(FromValue(reply, lenient, Mapping::Lenient));
  // An element that is no dict still takes its place as a default Entry, so the indexes match
  // those of the reply. A mismatch also leaves its sibling fields to be filled, as element 1
  // shows.
  ASSERT_EQ(lenient.DeviceList.size(), 3u);
  EXPECT_EQ(lenient.DeviceList[0].DeviceID, 3);
  EXPECT_EQ(lenient.DeviceList[0].Properties.SerialNumber, "A");
  EXPECT_EQ(lenient.DeviceList[1].DeviceID, 0);
  EXPECT_EQ(lenient.DeviceList[1].MessageType, "Attached");
  EXPECT_EQ(lenient.DeviceList[1].Properties.DeviceID, 0);
  EXPECT_EQ(lenient.DeviceList[1].Properties.SerialNumber, "B");
  EXPECT_EQ(lenient.DeviceList[2].MessageType, "");

  DeviceList strict;
  // The reply holds three mismatches, and the error names the first, with the zero-based index and
  // the field in its path.
  auto st = FromValue(reply, strict, Mapping::Strict);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "plist: field DeviceList[1].DeviceID: expected integer, got string");
  Value nested(Dict{{"Properties", Value(Dict{{"DeviceID", Value(true)}})}});
  Entry e;
  st = FromValue(nested, e, Mapping::Strict);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "plist: field Properties.DeviceID: expected integer, got bool");

  // Both modes refuse a reply that is no dictionary at all.
  for (Mapping m : {Mapping::Lenient, Mapping::Strict}) {
    st = FromValue(Value("x"), e, m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "plist: expected dict, got string");
  }
  // Keys that are missing keep the field's value; NoPlist fields are never read.
  Entry keep{9, "kept", {}, "addr", {}};
  // Address matches no mapped field, and with the mode left at its default such a key is no error.
  ASSERT_TRUE(FromValue(Value(Dict{{"Address", Value("wire")}}), keep));
  EXPECT_EQ(keep.DeviceID, 9);
  EXPECT_EQ(keep.Address, "addr");
}

TEST(PlistMapping, OptionalAnyStaysAbsentWhenMissing) {
  valueRequest r;
  ASSERT_TRUE(FromValue(Value(Dict{{"Key", Value("K")}}), r));
  EXPECT_FALSE(r.Value.has_value());
  // The same record is filled a second time. This dict has no Key, so the K from the first call
  // stays, as the rendered text below shows.
  ASSERT_TRUE(FromValue(Value(Dict{{"Value", Value(Dict{{"a", Value(1u)}})}}), r));
  ASSERT_TRUE(r.Value.has_value());
  EXPECT_EQ(*r.Value, Value(Dict{{"a", Value(1u)}}));
  EXPECT_EQ(ql::PlusV(r), "{Label:tetherkit.control Key:K Request:GetValue Domain: Value:map[a:1]}");
  // Empty strings print as nothing, which leaves the double spaces, and an absent optional prints
  // as nil.
  EXPECT_EQ(ql::V(valueRequest{}), "{tetherkit.control  GetValue  <nil>}");
}

TEST(PlistMapping, UnmarshalReportsDecodeErrors) {
  // The text fails in the decoder before a field is looked at, so the message has a line number
  // and no field path.
  auto r = Unmarshal<Entry>(std::string_view("<plist><integer>x</integer></plist>"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "plist: invalid integer \"x\" at line 1");
  // The same call takes binary input without being told its form.
  auto ok = Unmarshal<Entry>(EncodeBinary(Value(Dict{{"DeviceID", Value(4)}})));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->DeviceID, 4);
}

TEST(PlistRender, ValuesLikeTheirGoCounterparts) {
  Value v(Dict{{"b", Value(Array{Value("x"), Value(Bytes{1, 2, 3}), Value(2.5)})},
               {"a", Value(Dict{{"z", Value(true)}, {"y", Value(Uid{4})}})},
               {"d", Value(Date{978307200.25})},
               {"n", Value(-1)},
               {"s", Value("")}});
  // Keys come out sorted at both levels, not in insertion order. Bytes print as decimal numbers, a
  // Uid as its bare number, and a date keeps its fraction.
  EXPECT_EQ(ql::V(v), "map[a:map[y:4 z:true] b:[x [1 2 3] 2.5] d:2001-01-01 00:00:00.25 +0000 UTC n:-1 s:]");
  EXPECT_EQ(ql::PlusV(Value(Array{})), "[]");
  EXPECT_EQ(ql::V(Dict{}), "map[]");
  EXPECT_EQ(ql::V(Value(Date{0})), "1970-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(fmt::format("got {} and {}", Value(Array{Value(1), Value("a")}), Dict{{"k", Value(Bytes{7})}}),
            "got [1 a] and map[k:[7]]");
  EXPECT_EQ(ql::V(Value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  Entry e{1, "Attached", {2, "u"}, "", {}};
  EXPECT_EQ(ql::PlusV(ToValue(e)), "map[DeviceID:1 MessageType:Attached Properties:map[DeviceID:2 SerialNumber:u]]");
}

}  // namespace
