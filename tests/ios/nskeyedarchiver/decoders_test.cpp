/*
 * Decodes small hand-built object tables and compares the resulting Foundation and XCTest records,
 * their texts and their JSON with expected values. A table is assembled by ObjectTable or by a
 * larger fixed layout, encoded as a binary archive and unarchived; Root serves tables that must
 * decode, UnarchiveTable those whose error is examined. References are plain positions in the
 * table, so the order of entries is part of each fixture. Date texts also depend on the time zone
 * of the process, which UseZone sets for whatever runs next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "tests/ios/nskeyedarchiver/test_util.h"

namespace ios::nskeyedarchiver {
namespace {

using namespace testing;

// A table whose entry 1 is an object of `cls` with `members`, followed by its class dictionary at 2;
// `rest` lands from index 3 on.
pl::Array ObjectTable(const char* cls, pl::Dict members, pl::Array rest = {}) {
  // The class reference is fixed at 2 because the class dictionary is placed directly after the
  // object; `members` is a copy, so the caller's dictionary stays as it was.
  members.Set("$class", U(2));
  pl::Array t{"$null", members, ClassDict({cls, "NSObject"})};
  // Three entries are already in place, so the first element of `rest` is reached as U(3), the
  // second as U(4).
  for (auto& r : rest) t.push_back(std::move(r));
  return t;
}

// The text of a date, whose zone name Wine's msvcrt cuts to two letters where Windows keeps three:
// under Wine the name may be a prefix of the one wanted, of two letters at least.
void ExpectDateText(const std::string& got, const std::string& want) {
#ifdef _WIN32
  // The last space separates the date, time and offset, which must match exactly, from the zone
  // name, which may be shorter.
  const size_t space = want.rfind(' ');
  // Two letters after the space are the minimum: for "2001-01-01 00:00:00 +0000 UTC" the space is
  // at 25, so 28 characters pass and 27 do not. Stopping here also keeps the length computed below
  // from wrapping around.
  ASSERT_GE(got.size(), space + 3) << got;
  EXPECT_EQ(got.substr(0, space + 1), want.substr(0, space + 1));
  // Compares as many letters of the wanted name as were received: "UT" passes for "UTC". A name
  // longer than the wanted one fails, because compare stops at the end of `want`.
  EXPECT_EQ(want.compare(space + 1, got.size() - space - 1, got, space + 1), 0) << got;
#else
  EXPECT_EQ(got, want);
#endif
}

// Changes the zone of the whole process, and it stays in force until the next call, so a test has
// to set it before comparing local texts. In TZ rules the sign is reversed: "CET-1" is one hour
// east of UTC.
void UseZone(const char* tz) {
#ifdef _WIN32
  _putenv_s("TZ", tz);
  _tzset();
#else
  setenv("TZ", tz, 1);
  tzset();
#endif
}

// NS.time counts seconds from 2001-01-01 UTC, while the record holds Unix milliseconds, so
// 978307200 seconds are added.
TEST(NskaNSDateDecoder, TimesAndTexts) {
  // Digits below a millisecond are dropped: 1.2345 gives 978307201234, and 0.0009 gives the same
  // instant as 0. The last case lands before 1970: -978307200.25 + 978307200 is -0.25 s, or -250
  // ms. Texts omit trailing zeros of the fraction, so half a second reads ".5".
  struct Case {
    double nsTime;
    int64_t unixMs;
    const char* utc;
    const char* cet;
  } cases[] = {
      {0.0, 978307200000, "2001-01-01 00:00:00 +0000 UTC", "2001-01-01 01:00:00 +0100 CET"},
      {1.2345, 978307201234, "2001-01-01 00:00:01.234 +0000 UTC", "2001-01-01 01:00:01.234 +0100 CET"},
      {0.0009, 978307200000, "2001-01-01 00:00:00 +0000 UTC", "2001-01-01 01:00:00 +0100 CET"},
      {0.5, 978307200500, "2001-01-01 00:00:00.5 +0000 UTC", "2001-01-01 01:00:00.5 +0100 CET"},
      {-978307200.25, -250, "1969-12-31 23:59:59.75 +0000 UTC", "1970-01-01 00:59:59.75 +0100 CET"},
  };
  for (const auto& c : cases) {
    Value v = Root(ObjectTable("NSDate", pl::Dict{{"NS.time", c.nsTime}}));
    const NSDate* d = v.As<NSDate>();
    // Stops the test here, since `d` is dereferenced below; the streamed text shows what was
    // decoded instead.
    ASSERT_NE(d, nullptr) << ToText(v);
    EXPECT_EQ(d->Timestamp.time_since_epoch().count(), c.unixMs) << c.nsTime;
    // One decoded record is printed under two zones, which shows that the zone is applied when the
    // text is made and not when the archive is read.
    UseZone("UTC0");
    ExpectDateText(d->String(), c.utc);
    UseZone("CET-1");
    ExpectDateText(d->String(), c.cet);
  }
  // The zone would otherwise stay at CET for tests that run later in this process.
  UseZone("UTC0");
}

// A time that has no millisecond timestamp or no four-digit year must be an error, not a wrapped
// or clamped date.
TEST(NskaNSDateDecoder, UnrepresentableTimesFail) {
  const double inf = std::numeric_limits<double>::infinity();
  // The last two are finite and fit a millisecond count, yet leave the range of years: 2.6e11 s is
  // about 8239 years after 2001, past 9999, and -6.4e10 s is about 2028 years before it, ahead of
  // year 1.
  for (double t : {std::nan(""), inf, -inf, 1e300, -1e300, 2.6e11, -6.4e10}) {
    auto r = UnarchiveTable(ObjectTable("NSDate", pl::Dict{{"NS.time", t}}));
    ASSERT_FALSE(r.has_value()) << t;
    // rfind with position 0 can match at the start alone, so this is a prefix test; what follows
    // the prefix is left open.
    EXPECT_EQ(r.error().Message().rfind("Unarchive: NS.time ", 0), 0u) << r.error().Message();
  }
  // The last millisecond of the year 9999 is still a date.
  EXPECT_NE(Root(ObjectTable("NSDate", pl::Dict{{"NS.time", 252423993599.0}})).As<NSDate>(), nullptr);
  // A member of the wrong kind is a different error from a number out of range: it names the
  // member, the kind found and the kind expected.
  auto text = UnarchiveTable(ObjectTable("NSDate", pl::Dict{{"NS.time", "soon"}}));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message().rfind("Unarchive: member \"NS.time\" is a string, expected a real\n", 0), 0u)
      << text.error().Message();
}

// Builds an NSError whose domain text is entry 3. With a description, entry 4 is the user-info
// dictionary, 5 its class, 6 the key and 7 the value; those numbers hold as long as the pushes
// below keep their order.
pl::Array ErrorTable(pl::Value code, bool description) {
  pl::Array rest{"NSURLErrorDomain"};
  // Entry 0 is "$null", so an error without a description has no user info at all, not an empty
  // dictionary.
  pl::Value info = U(0);
  if (description) {
    info = U(4);
    rest.push_back(pl::Dict{{"$class", U(5)}, {"NS.keys", pl::Array{U(6)}}, {"NS.objects", pl::Array{U(7)}}});
    rest.push_back(ClassDict({"NSDictionary", "NSObject"}));
    rest.push_back("NSLocalizedDescription");
    rest.push_back("The request timed out.");
  }
  return ObjectTable("NSError", pl::Dict{{"NSCode", code}, {"NSDomain", U(3)}, {"NSUserInfo", info}}, rest);
}

// The code may be stored signed or unsigned and arrives as a signed 64-bit number either way. The
// text takes NSLocalizedDescription from the user info, or a fixed phrase when there is none.
TEST(NskaNSErrorDecoder, SignedAndUnsignedCodes) {
  struct Case {
    pl::Value code;
    bool description;
    int64_t want;
    const char* text;
  } cases[] = {
      {pl::Value(uint64_t(4)), false, 4, "no description available (Error code: 4, Domain: NSURLErrorDomain)"},
      {pl::Value(int64_t(-1001)), true, -1001,
       "The request timed out. (Error code: -1001, Domain: NSURLErrorDomain)"},
      {pl::Value(int64_t(-1)), false, -1, "no description available (Error code: -1, Domain: NSURLErrorDomain)"},
  };
  for (const auto& c : cases) {
    Value v = Root(ErrorTable(c.code, c.description));
    const NSError* e = v.As<NSError>();
    ASSERT_NE(e, nullptr) << ToText(v);
    EXPECT_EQ(e->ErrorCode, c.want);
    EXPECT_EQ(e->Domain, "NSURLErrorDomain");
    EXPECT_EQ(e->Error(), c.text);
    // The record's own text, the generic text of the value and the message of the converted error
    // have to agree.
    EXPECT_EQ(ToText(v), c.text);
    EXPECT_EQ(e->AsError().Message(), c.text);
  }
  // A code stored as text is refused, even though the rest of the table is well formed.
  auto r = UnarchiveTable(ErrorTable(pl::Value("four"), false));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("Unarchive: member \"NSCode\" is a string, expected an integer\n", 0), 0u);
}

// Nests four objects by reference: the issue at 1, its source context at 5, the location at 7 and
// the URL at 9. Their class dictionaries follow at 2, 6, 8 and 10; the texts are at 3, 4 and 11.
pl::Array IssueTable(const char* cls) {
  pl::Array t{"$null",
              pl::Dict{{"$class", U(2)}, {"runtimeIssueSeverity", 1}, {"detailed-description", U(3)},
                       {"compact-description", U(4)}, {"source-code-context", U(5)}},
              ClassDict({cls, "XCTIssue", "NSObject"}),
              "XCTAssertTrue failed - detail",
              "XCTAssertTrue failed",
              pl::Dict{{"$class", U(6)}, {"location", U(7)}},
              ClassDict({"XCTSourceCodeContext", "NSObject"}),
              pl::Dict{{"$class", U(8)}, {"file-url", U(9)}, {"line-number", 42}},
              ClassDict({"XCTSourceCodeLocation", "NSObject"}),
              pl::Dict{{"$class", U(10)}, {"NS.base", U(0)}, {"NS.relative", U(11)}},
              ClassDict({"NSURL", "NSObject"}),
              "file:///src/UITests.swift"};
  return t;
}

// Both class names must produce the same record type, so callers need not tell a mutable issue
// from a plain one.
TEST(NskaIssueDecoder, IssueAndMutableIssueAlike) {
  const XCTIssue want{1, "XCTAssertTrue failed - detail", "XCTAssertTrue failed",
                      XCTSourceCodeContext{XCTSourceCodeLocation{NSURL{"file:///src/UITests.swift"}, 42}}};
  for (const char* cls : {"XCTIssue", "XCTMutableIssue"}) {
    Value v = Root(IssueTable(cls));
    ASSERT_NE(v.As<XCTIssue>(), nullptr) << cls << ": " << ToText(v);
    EXPECT_EQ(*v.As<XCTIssue>(), want) << cls;
  }
  pl::Array broken = IssueTable("XCTIssue");
  // Entry 7 is the location object, two references below the issue.
  broken[7].AsDict()->Set("line-number", "42");
  auto r = UnarchiveTable(broken);
  ASSERT_FALSE(r.has_value());
  // The place names the issue at entry 1 although the bad member sits in entry 7: the nested
  // objects add no steps of their own to the path.
  EXPECT_EQ(r.error().Message(),
            "Unarchive: member \"line-number\" is a string, expected an unsigned integer\nat $objects[1] (XCTIssue)");
}

// An activity record at 1 with one attachment whose payload entry is `payload` (index 20 on).
pl::Array ActivityTable(pl::Value finish, pl::Value payloadRef, pl::Array payloadEntries) {
  // The numbers in the trailing comments are the indices the U() references rely on, so an entry
  // inserted in the middle would shift them all. The attachment's timestamp at 16 is a bare real,
  // unlike the record's dates, which are NSDate objects.
  pl::Array t{
      "$null",
      pl::Dict{{"$class", U(2)}, {"finish", finish}, {"start", U(3)}, {"uuid", U(5)}, {"title", U(7)},
               {"activityType", U(8)}, {"attachments", U(9)}},
      ClassDict({"XCActivityRecord", "NSObject"}),
      pl::Dict{{"$class", U(4)}, {"NS.time", 2.0}},  // 3
      ClassDict({"NSDate", "NSObject"}),
      pl::Dict{{"$class", U(6)}, {"NS.uuidbytes", Bytes(16, 0xab)}},  // 5
      ClassDict({"NSUUID", "NSObject"}),
      "Tap \"OK\"",                                                        // 7
      "com.apple.dt.xctest.activity-type.userCreated",                     // 8
      pl::Dict{{"$class", U(10)}, {"NS.objects", pl::Array{U(11)}}},       // 9
      ClassDict({"NSArray", "NSObject"}),
      pl::Dict{{"$class", U(12)}, {"lifetime", 2}, {"uniformTypeIdentifier", U(13)}, {"fileNameOverride", U(14)},
               {"name", U(15)}, {"timestamp", U(16)}, {"userInfo", U(17)}, {"payload", payloadRef}},  // 11
      ClassDict({"XCTAttachment", "NSObject"}),
      "public.png",
      "shot.png",
      "Screenshot",
      12.5,                                                                      // 16
      pl::Dict{{"$class", U(18)}, {"NS.keys", pl::Array{U(19)}}, {"NS.objects", pl::Array{U(19)}}},  // 17
      ClassDict({"NSDictionary", "NSObject"}),
      "k",
  };
  // The fixed part fills 0 to 19, so the first payload entry is U(20) and a class dictionary
  // following it is U(21).
  for (auto& e : payloadEntries) t.push_back(std::move(e));
  return t;
}

TEST(NskaActivityDecoder, RecordsWithAttachments) {
  Value v = Root(ActivityTable(U(0), U(20), {Bytes{1, 2, 3}}));
  const XCActivityRecord* r = v.As<XCActivityRecord>();
  ASSERT_NE(r, nullptr) << ToText(v);
  EXPECT_EQ(r->Finish.Timestamp.time_since_epoch().count(), 0);  // "$null": unset
  // Entry 3 holds 2.0 seconds, hence (978307200 + 2) * 1000.
  EXPECT_EQ(r->Start.Timestamp.time_since_epoch().count(), 978307202000);
  EXPECT_EQ(r->UUID.String(), "abababab-abab-abab-abab-abababababab");
  EXPECT_EQ(r->Title, "Tap \"OK\"");
  EXPECT_EQ(r->ActivityType, "com.apple.dt.xctest.activity-type.userCreated");
  ASSERT_EQ(r->Attachments.size(), 1u);
  // The user info maps "k" to "k" because its key and its value both refer to entry 19.
  const XCTAttachment want{2, "public.png", "shot.png", Bytes{1, 2, 3}, 12.5, "Screenshot", Dict{{"k", "k"}}};
  EXPECT_EQ(r->Attachments[0], want);

  // A finish date that is an object is decoded.
  Value finished = Root(ActivityTable(U(3), U(20), {Bytes{}}));
  // Start and finish share entry 3 here, so one object referred to twice gives the same time in
  // both fields.
  EXPECT_EQ(finished.As<XCActivityRecord>()->Finish.Timestamp.time_since_epoch().count(), 978307202000);
}

// A payload may be raw bytes or an NSData or NSMutableData object. Anything else leaves the
// payload empty and keeps the attachment, so an odd payload does not cost the caller the whole
// record.
TEST(NskaActivityDecoder, AttachmentPayloads) {
  struct Case {
    const char* name;
    pl::Value ref;
    pl::Array entries;
    Bytes want;
  } cases[] = {
      {"bytes", U(20), {Bytes{7}}, {7}},
      {"NSData object", U(20), {pl::Dict{{"$class", U(21)}, {"NS.data", Bytes{8, 9}}}, ClassDict({"NSData", "NSObject"})}, {8, 9}},
      {"NSMutableData object", U(20),
       {pl::Dict{{"$class", U(21)}, {"NS.data", Bytes{5}}}, ClassDict({"NSMutableData", "NSData", "NSObject"})}, {5}},
      {"NSData without bytes", U(20), {pl::Dict{{"$class", U(21)}, {"NS.data", "x"}}, ClassDict({"NSData", "NSObject"})}, {}},
      {"other class", U(20), {pl::Dict{{"$class", U(21)}, {"NS.data", Bytes{1}}}, ClassDict({"NSString", "NSObject"})}, {}},
      {"$null", U(0), {}, {}},
  };
  for (auto& c : cases) {
    Value v = Root(ActivityTable(U(0), c.ref, std::move(c.entries)));
    const XCActivityRecord* r = v.As<XCActivityRecord>();
    ASSERT_NE(r, nullptr) << c.name << ": " << ToText(v);
    // Guards the element access on the next line.
    ASSERT_EQ(r->Attachments.size(), 1u) << c.name;
    EXPECT_EQ(r->Attachments[0].Payload, c.want) << c.name;
  }
}

// Members of the attachment list are checked strictly, unlike payloads and user info: one wrong
// member fails the whole archive.
TEST(NskaActivityDecoder, AttachmentsMustBeAttachments) {
  pl::Array t = ActivityTable(U(0), U(20), {Bytes{}});
  // Entry 9 is the attachment array and entry 7 the title text.
  t[9].AsDict()->Set("NS.objects", pl::Array{U(7)});  // a text instead of an attachment
  auto r = UnarchiveTable(t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("Unarchive: attachment 0 is a string, not an XCTAttachment\n", 0), 0u)
      << r.error().Message();

  // A broken user-info dictionary is set aside; the attachment stays.
  t = ActivityTable(U(0), U(20), {Bytes{}});
  // With one payload entry the table ends at 20, so 99 refers to nothing.
  t[17].AsDict()->Set("NS.keys", pl::Array{U(99)});
  Value v = Root(t);
  ASSERT_NE(v.As<XCActivityRecord>(), nullptr) << ToText(v);
  EXPECT_TRUE(v.As<XCActivityRecord>()->Attachments.at(0).userInfo.empty());
}

// The tap messages differ in class name alone; each carries its content in DTTapMessagePlist.
TEST(NskaTapMessageDecoders, AllKinds) {
  // Placed from index 3 on: the dictionary, its class at 4, the key at 5 and the value at 6.
  const pl::Array rest{pl::Dict{{"$class", U(4)}, {"NS.keys", pl::Array{U(5)}}, {"NS.objects", pl::Array{U(6)}}},
                       ClassDict({"NSDictionary", "NSObject"}), "k", 9};
  // The stored 9 is read back unsigned, so the expected value has to be 9u.
  const Dict plist{{"k", 9u}};
  auto decode = [&](const char* cls) { return Root(ObjectTable(cls, pl::Dict{{"DTTapMessagePlist", U(3)}}, rest)); };
  EXPECT_EQ(decode("DTActivityTraceTapMessage"), Value(DTActivityTraceTapMessage{plist}));
  // DTSysmonTapMessage has no record type of its own here: it decodes to the one used for activity
  // traces.
  EXPECT_EQ(decode("DTSysmonTapMessage"), Value(DTActivityTraceTapMessage{plist}));
  EXPECT_EQ(decode("DTKTraceTapMessage"), Value(DTKTraceTapMessage{plist}));
  EXPECT_EQ(decode("DTTapHeartbeatMessage"), Value(DTTapHeartbeatMessage{plist}));
  EXPECT_EQ(decode("DTTapMessage"), Value(DTTapMessage{plist}));
  EXPECT_EQ(decode("DTTapStatusMessage"), Value(DTTapStatusMessage{plist}));
}

TEST(NskaSmallDecoders, Records) {
  EXPECT_EQ(Root(ObjectTable("DTCPUClusterInfo", pl::Dict{{"_clusterID", 1}, {"_clusterFlags", 6}})),
            Value(DTCPUClusterInfo{1, 6}));
  EXPECT_EQ(Root(ObjectTable("NSValue", pl::Dict{{"NS.rectval", U(3)}, {"NS.special", 1}}, {"{{0, 0}, {10, 20}}"})),
            Value(NSValue{1, "{{0, 0}, {10, 20}}"}));
  // Entry 3 is a number instead of text; the rectangle stays empty while the other member is still
  // read.
  EXPECT_EQ(Root(ObjectTable("NSValue", pl::Dict{{"NS.rectval", U(3)}, {"NS.special", 1}}, {5})), Value(NSValue{1, ""}));
  EXPECT_EQ(Root(ObjectTable("NSNull", pl::Dict{})), Value(NSNull{}));
  EXPECT_EQ(ToText(Root(ObjectTable("NSNull", pl::Dict{}))), "{NSNull}");
  EXPECT_EQ(Root(ObjectTable("XCTCapabilities", pl::Dict{{"capabilities-dictionary", U(3)}},
                             {pl::Dict{{"$class", U(4)}, {"NS.keys", pl::Array{}}, {"NS.objects", pl::Array{}}},
                              ClassDict({"NSDictionary", "NSObject"})})),
            Value(XCTCapabilities{}));
}

TEST(NskaUuidDecoder, TextForms) {
  // Sixteen distinct bytes, so that a swapped byte or a misplaced dash in the 4-2-2-2-6 grouping
  // shows up.
  Bytes b = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  Value v = Root(ObjectTable("NSUUID", pl::Dict{{"NS.uuidbytes", b}}));
  ASSERT_NE(v.As<NSUUID>(), nullptr);
  EXPECT_EQ(v.As<NSUUID>()->String(), "12345678-9abc-def0-0123-456789abcdef");
  // With 15 bytes the archive still decodes. The wrong length surfaces when the text is requested,
  // which then holds a message with the bytes in hex instead of a UUID.
  b.pop_back();
  Value short15 = Root(ObjectTable("NSUUID", pl::Dict{{"NS.uuidbytes", b}}));
  ASSERT_NE(short15.As<NSUUID>(), nullptr);
  EXPECT_EQ(short15.As<NSUUID>()->String(),
            "Failed converting 123456789abcdef00123456789abcd to uuid with invalid UUID (got 15 bytes)");
}

TEST(NskaTestIdentifierDecoder, OptionsAndComponents) {
  // Entry 3 is the component array with its class at 4; its members are "Cls" at 5 and `second` at
  // 6.
  auto table = [](pl::Value o, pl::Value second) {
    return ObjectTable("XCTTestIdentifier", pl::Dict{{"c", U(3)}, {"o", o}},
                       {pl::Dict{{"$class", U(4)}, {"NS.objects", pl::Array{U(5), U(6)}}},
                        ClassDict({"NSArray", "NSObject"}), "Cls", second});
  };
  EXPECT_EQ(Root(table(2, "testA")), Value(XCTTestIdentifier{2, {"Cls", "testA"}}));
  // A component that is no text leaves the components empty, the identifier stays.
  EXPECT_EQ(Root(table(2, 5)), Value(XCTTestIdentifier{2, {}}));
  // The options are stricter than the components: a reference in place of the number fails the
  // archive.
  auto r = UnarchiveTable(table(U(2), "testA"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("Unarchive: member \"o\" is a UID, expected an unsigned integer\n", 0), 0u)
      << r.error().Message();
}

TEST(NskaJsonText, RecordsShowExportedFields) {
  // The expected JSON date ends in "Z", so the zone has to be UTC before it is written.
  UseZone("UTC0");
  NSDate d;
  d.Timestamp = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(978307201500));
  EXPECT_EQ(ToJson(Value(d)), R"({"Timestamp":"2001-01-01T00:00:01.5Z"})");
  // Bytes are written in base64: ff 00 01 02 becomes "/wABAg==". The quote inside the domain is
  // escaped.
  EXPECT_EQ(ToJson(Value(NSError{-3, "D\"x", Dict{{"b", Bytes{0xff, 0, 1, 2}}}})),
            R"({"ErrorCode":-3,"Domain":"D\"x","UserInfo":{"b":"/wABAg=="}})");
  // The lifetime 1, the file name "f" and the user info do not appear in the JSON, although they
  // are members of the record.
  EXPECT_EQ(ToJson(Value(XCTAttachment{1, "u", "f", Bytes{}, 2.5, "n", {}})),
            R"({"UniformTypeIdentifier":"u","Payload":"","Timestamp":2.5,"Name":"n"})");
  // A UID is written as its bare number. An empty value and NaN both become null, since JSON has
  // no notation for NaN.
  EXPECT_EQ(ToJson(Value(List{Uid{3}, Value(), std::nan(""), "a\nb"})), R"([3,null,null,"a\nb"])");
}

}  // namespace
}  // namespace ios::nskeyedarchiver
