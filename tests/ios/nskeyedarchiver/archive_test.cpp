/*
 * Checks the writing half of the keyed archiver, from the dynamic values through the archive
 * dictionary to its binary and XML forms. Values are archived and the resulting object table is
 * compared slot by slot, so the order in which objects claim their slots is part of what is
 * tested. The later tests build an XCTest configuration from names, paths and a system version,
 * look at its members as plain values, and then archive it to see which members turn into
 * references. The tests share constants and builders but no mutable state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "tests/ios/nskeyedarchiver/test_util.h"

namespace ios::nskeyedarchiver {
namespace {

using namespace testing;

// All sixteen bytes differ, so a swapped or dropped byte shows up in a comparison. The archive
// tests use the bytes directly, and the configuration tests use them through SessionId.
const Bytes kUuid = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                     0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

// FromBytes gets a bare pointer without a length, so the array behind it has to hold the full
// sixteen bytes.
ql::Uuid SessionId() { return ql::Uuid::FromBytes(kUuid.data()); }

// Covers replacing, copying and assigning at both sizes, since the larger dictionary has an index
// that must stay in step with its entries.
TEST(NskaDynamicValue, DictionariesKeepInsertionOrder) {
  for (int n : {3, 20}) {  // small ones are searched in order, larger ones through an index
    Dict d;
    // Inserted from the highest number down, so insertion order differs from sorted order. For n =
    // 3 the entries are k2, k1, k0.
    for (int i = n - 1; i >= 0; --i) d.Set(fmt::format("k{}", i), i);
    d.Set("k1", "replaced");
    ASSERT_EQ(d.size(), size_t(n));
    // Replacing a value keeps the key's old position: k1 was inserted second to last, at n - 2,
    // and the size above did not grow.
    EXPECT_EQ(d.Entries()[size_t(n) - 2].first, "k1");
    EXPECT_EQ(*d.Find("k1"), Value("replaced"));
    EXPECT_EQ(d.Find("missing"), nullptr);
    // A copy must be independent: the changes to "k0" and "new" below may not show in the
    // original, neither in its entries nor in lookups.
    Dict copy = d;
    copy.Set("k0", false);
    copy.Set("new", true);
    EXPECT_EQ(*copy.Find("k0"), Value(false));
    EXPECT_EQ(*d.Find("k0"), Value(0));
    EXPECT_EQ(copy.Entries().back().first, "new");
    EXPECT_NE(copy, d);
    d = copy;
    EXPECT_EQ(d, copy);
    // Found by key after the assignment, so the assigned dictionary's lookup covers the entries it
    // took over.
    EXPECT_EQ(*d.Find("new"), Value(true));
  }
}

// These texts end up in error messages, so their form is fixed here. A dictionary prints with
// sorted keys although it stores them in insertion order: b then a goes in, "map[a:2 b:1]" comes
// out.
TEST(NskaDynamicValue, KindsTextsAndTypeNames) {
  struct Case {
    Value v;
    const char* text;
    const char* type;
  } cases[] = {
      {Value(), "<nil>", "<nil>"},
      {Value::Int32(-3), "-3", "int32"},
      {Value(-3), "-3", "int64"},  // a plain int is 64-bit, as in the property-list and XPC values
      {Value(int64_t(-3)), "-3", "int64"},
      {Value(3u), "3", "uint64"},
      {Value(0.5), "0.5", "float64"},
      {Value(true), "true", "bool"},
      {Value("t"), "t", "string"},
      {Value(Bytes{1, 2}), "[1 2]", "[]uint8"},
      {Value(List{"a", 1u}), "[a 1]", "[]interface {}"},
      {Value(Dict{{"b", 1u}, {"a", 2u}}), "map[a:2 b:1]", "map[string]interface {}"},
      {Value(Uid{4}), "4", "plist.UID"},
      {Value(NSURL{"/p"}), "{/p}", "nskeyedarchiver.NSURL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToText(c.v), c.text);
    EXPECT_EQ(TypeName(c.v), c.type);
  }
  // The PlusV form adds the field names that ToText leaves out.
  EXPECT_EQ(ql::PlusV(Value(NSValue{1, "r"})), "{NSSpecial:1 NSRectval:r}");
  Value url = NSURL{"/p"};
  EXPECT_EQ(url.ClassName(), "NSURL");
  EXPECT_NE(url.As<NSURL>(), nullptr);
  // Asking for a class other than the stored one gives a null pointer, so callers test the result
  // before using it.
  EXPECT_EQ(url.As<NSNull>(), nullptr);
  EXPECT_EQ(url, Value(NSURL{"/p"}));
  EXPECT_NE(url, Value(NSURL{"/q"}));
  // Both are empty, so the class is all that sets them apart; equality takes it into account.
  EXPECT_NE(Value(NSArray{}), Value(NSMutableArray{}));
  EXPECT_NE(Value(int64_t(1)), Value(1u));  // kinds stay apart
}

// The outer dictionary has exactly four keys in a fixed order. Slot 0 of the table holds "$null",
// so a lone text sits in slot 1 and the root points there.
TEST(NskaArchive, LayoutOfTheArchiveDictionary) {
  pl::Dict d = Written(Value("hello"));
  ASSERT_EQ(d.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"$version", "$archiver", "$top", "$objects"}));
  EXPECT_EQ(d.Find("$version")->ToUint64(), std::optional<uint64_t>(100000));
  EXPECT_EQ(*d.Find("$archiver"), pl::Value("NSKeyedArchiver"));
  EXPECT_EQ(*d.Find("$top"), pl::Value(pl::Dict{{"root", pl::Uid{1}}}));
}

// One value with the complete table it must produce. The references inside the expected objects
// are indexes into this same table, so adding or moving an entry means renumbering them.
struct TableCase {
  const char* name;
  Value value;
  pl::Array objects;
  // Not 1 for every class: some objects are appended after their members, and the root then points
  // further down the table.
  uint64_t root;
};

// Pins the exact numbering of slots, including the class descriptions, which take slots of their
// own.
TEST(NskaArchive, ObjectTables) {
  const pl::Value nsArray = ClassDict({"NSArray", "NSObject"});
  // Two layouts occur. A plain container claims its slot first, then its class, then its elements:
  // list 1, class 2, texts 3 and 4. The test identifier works the other way round: its class takes
  // 1, the component list 2 to 5, and the object itself 6, which is the root. In the identifier
  // set the array in slot 1 therefore refers to its single element as 7, because that element's
  // class and components were placed before it.
  const std::vector<TableCase> cases = {
      {"text", Value("hello"), {"$null", "hello"}, 1},
      {"empty list", Value(List{}), {"$null", pl::Dict{{"$class", U(2)}, {"NS.objects", pl::Array{}}}, nsArray}, 1},
      {"two texts",
       Value(std::vector<std::string>{"a", "b"}),
       {"$null", pl::Dict{{"$class", U(2)}, {"NS.objects", pl::Array{U(3), U(4)}}}, nsArray, "a", "b"},
       1},
      {"dictionary: keys, then values",
       Value(Dict{{"k1", 1u}, {"k2", false}}),
       {"$null", pl::Dict{{"$class", U(2)}, {"NS.keys", pl::Array{U(3), U(4)}}, {"NS.objects", pl::Array{U(5), U(6)}}},
        ClassDict({"NSDictionary", "NSObject"}), "k1", "k2", 1u, false},
       1},
      {"NSUUID", Value(NSUUID{kUuid}),
       {"$null", pl::Dict{{"NS.uuidbytes", kUuid}, {"$class", U(2)}}, ClassDict({"NSUUID", "NSObject"})}, 1},
      {"NSURL", Value(NSURL{"/tmp/a"}),
       {"$null", pl::Dict{{"NS.base", U(0)}, {"$class", U(2)}, {"NS.relative", U(3)}}, ClassDict({"NSURL", "NSObject"}),
        "file:///tmp/a"},
       1},
      {"NSNull", Value(NSNull{}), {"$null", pl::Dict{{"$class", U(2)}}, ClassDict({"NSNull", "NSObject"})}, 1},
      {"XCTTestIdentifier",
       Value(XCTTestIdentifier{2, {"Cls", "testA"}}),
       {"$null", ClassDict({"XCTTestIdentifier", "NSObject"}),
        pl::Dict{{"$class", U(3)}, {"NS.objects", pl::Array{U(4), U(5)}}}, nsArray, "Cls", "testA",
        pl::Dict{{"c", U(2)}, {"o", 2u}, {"$class", U(1)}}},
       6},
      {"XCTCapabilities",
       Value(XCTCapabilities{Dict{{"cap", 1u}}}),
       {"$null", pl::Dict{{"$class", U(2)}, {"NS.keys", pl::Array{U(3)}}, {"NS.objects", pl::Array{U(4)}}},
        ClassDict({"NSDictionary", "NSObject"}), "cap", 1u,
        pl::Dict{{"capabilities-dictionary", U(1)}, {"$class", U(6)}}, ClassDict({"XCTCapabilities", "NSObject"})},
       5},
      {"NSMutableDictionary",
       Value(NSMutableDictionary{Dict{{"a", "b"}}}),
       {"$null", pl::Dict{{"$class", U(2)}, {"NS.keys", pl::Array{U(3)}}, {"NS.objects", pl::Array{U(4)}}},
        ClassDict({"NSMutableDictionary", "NSDictionary", "NSObject"}), "a", "b"},
       1},
      {"NSSet and NSMutableArray",
       Value(NSSet{List{NSMutableArray{List{int64_t(-1)}}}}),
       {"$null", pl::Dict{{"$class", U(2)}, {"NS.objects", pl::Array{U(3)}}}, ClassDict({"NSSet", "NSObject"}),
        pl::Dict{{"$class", U(4)}, {"NS.objects", pl::Array{U(5)}}},
        ClassDict({"NSMutableArray", "NSArray", "NSObject"}), int64_t(-1)},
       1},
      {"XCTTestIdentifierSet",
       Value(XCTTestIdentifierSet{NSMutableArray{List{XCTTestIdentifier{3, {"C"}}}}}),
       {"$null", pl::Dict{{"$class", U(2)}, {"NS.objects", pl::Array{U(7)}}},
        ClassDict({"NSMutableArray", "NSArray", "NSObject"}), ClassDict({"XCTTestIdentifier", "NSObject"}),
        pl::Dict{{"$class", U(5)}, {"NS.objects", pl::Array{U(6)}}}, nsArray, "C",
        pl::Dict{{"c", U(4)}, {"o", 3u}, {"$class", U(3)}}, pl::Dict{{"identifiers", U(1)}, {"$class", U(9)}},
        ClassDict({"XCTTestIdentifierSet", "NSObject"})},
       8},
  };
  for (const auto& c : cases) {
    pl::Dict d = Written(c.value);
    const pl::Value* objects = d.Find("$objects");
    // Ends the test if the table is missing, as the next line dereferences it; the message prints
    // the whole dictionary.
    ASSERT_NE(objects, nullptr) << c.name << ": " << ql::V(pl::Value(d));
    EXPECT_EQ(*objects, pl::Value(c.objects)) << c.name << "\n got " << ql::V(*objects);
    EXPECT_EQ(*d.Find("$top"), pl::Value(pl::Dict{{"root", pl::Uid{c.root}}})) << c.name;
  }
}

// One unsupported value anywhere inside fails the archive, with no partial output. The error names
// the innermost offender and not its container: for the nested list it is '7', the Uid two levels
// down.
TEST(NskaArchive, UnsupportedValuesFailTheWholeArchive) {
  struct Case {
    Value value;
    std::string error;
  } cases[] = {
      {Value(), "NSKeyedArchiver Unsupported object: '<nil>' of type:<nil>"},
      {Value(Uid{3}), "NSKeyedArchiver Unsupported object: '3' of type:plist.UID"},
      {Value(List{"ok", List{1u, Uid{7}}}), "NSKeyedArchiver Unsupported object: '7' of type:plist.UID"},
      {Value(Dict{{"e", NSError{-1, "D", {}}}}),
       "NSKeyedArchiver Unsupported object: 'no description available (Error code: -1, Domain: D)' of "
       "type:nskeyedarchiver.NSError"},
  };
  for (const auto& c : cases) {
    auto bin = ArchiveBin(c.value);
    ASSERT_FALSE(bin.has_value());
    EXPECT_EQ(bin.error().Message(), c.error);
    // Both output forms must refuse the value with the same text.
    auto xml = ArchiveXML(c.value);
    ASSERT_FALSE(xml.has_value());
    EXPECT_EQ(xml.error().Message(), c.error);
  }
}

// Compared byte for byte, so key order and the lack of white space count. XML property lists have
// no type for a UID, so the root reference appears as a dictionary with the key CF$UID.
TEST(NskaArchive, XmlFormWithoutIndentation) {
  auto xml = ArchiveXML(Value("hi"));
  ASSERT_TRUE(xml.has_value()) << xml.error().Message();
  EXPECT_EQ(*xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict><key>$version</key><integer>100000</integer>"
            "<key>$archiver</key><string>NSKeyedArchiver</string>"
            "<key>$top</key><dict><key>root</key><dict><key>CF$UID</key><integer>1</integer></dict></dict>"
            "<key>$objects</key><array><string>$null</string><string>hi</string></array></dict></plist>");
}

// A name is split into an optional module, which is dropped, a class and an optional method.
// "Mod.Cls/testA" gives Cls and testA; a name that does not fit the pattern is kept whole as a
// single component.
TEST(NskaTestIdentifiers, FromNames) {
  struct Case {
    std::string name;
    // 2 goes with a class and a method, 3 with a single component.
    uint64_t options;
    std::vector<std::string> components;
  } cases[] = {
      {"Mod.Cls/testA", 2, {"Cls", "testA"}},
      {"Cls/testA", 2, {"Cls", "testA"}},
      {"Cls", 3, {"Cls"}},
      {"A.B.C/m", 2, {"B.C", "m"}},       // the module group stops at the first dot
      {"Cls/test.more", 3, {"more"}},     // the module group runs up to the first dot, slashes and all
      {"Cls/", 3, {"Cls"}},
      {".Cls/m", 2, {".Cls", "m"}},
      {"a./b", 2, {"a.", "b"}},            // a module needs a class after it
      {"/Cls/m", 2, {"Cls", "m"}},          // the match starts after the leading slash
      {"", 3, {""}},                        // nothing matches: the name itself
      {"//", 3, {"//"}},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.name);
  // All names go through one call, and the results are matched by index, so order must be kept.
  // The first two names yield equal identifiers and both remain, as nothing removes duplicates.
  // The first argument leaves no trace in the results.
  auto ids = createTestIdentifierSet("Ignored", names);
  ASSERT_EQ(ids.size(), names.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i].O, cases[i].options) << cases[i].name;
    EXPECT_EQ(ids[i].C, cases[i].components) << cases[i].name;
  }
  EXPECT_EQ(ids[0].String(), "XCTTestIdentifier{o:2 , c:[Cls testA]}");
  EXPECT_EQ(ToText(Value(ids[2])), "XCTTestIdentifier{o:3 , c:[Cls]}");
}

// Shortens the configuration tests to what they vary. An absent list and an empty list mean
// different things, hence the optionals.
XCTestConfiguration Config(const char* version, std::optional<std::vector<std::string>> run = std::nullopt,
                           std::optional<std::vector<std::string>> skip = std::nullopt,
                           std::string_view bundleId = "com.example.app") {
  // The parsed version is dereferenced unchecked, so callers must pass a valid one. The flag
  // before it is false here, which gives a configuration for UI testing.
  return NewXCTestConfiguration("Runner", SessionId(), bundleId, "/var/app", "/private/Runner.xctest", run, skip,
                                false, *ql::SemVer::Parse(version));
}

// The framework path gains the /System prefix for major version 17; 16.7 and 17.0 are the samples
// on either side of that step.
TEST(NskaConfiguration, AutomationFrameworkByMajorVersion) {
  EXPECT_EQ(*Config("16.7").contents.Find("automationFrameworkPath"),
            Value("/Developer/Library/PrivateFrameworks/XCTAutomationSupport.framework"));
  EXPECT_EQ(*Config("17.0").contents.Find("automationFrameworkPath"),
            Value("/System/Developer/Library/PrivateFrameworks/XCTAutomationSupport.framework"));
}

// Built with a target application but without test lists, so the count covers the fixed keys and
// the three target keys. A new key in the configuration has to be reflected in the count.
TEST(NskaConfiguration, KeysAndValues) {
  XCTestConfiguration c = Config("17.2");
  const Dict& d = c.contents;
  EXPECT_EQ(d.size(), 29u);
  EXPECT_EQ(*d.Find("productModuleName"), Value("Runner"));
  EXPECT_EQ(*d.Find("targetApplicationBundleID"), Value("com.example.app"));
  EXPECT_EQ(*d.Find("targetApplicationPath"), Value("/var/app"));
  EXPECT_EQ(*d.Find("sessionIdentifier"), Value(NSUUID{kUuid}));
  EXPECT_EQ(*d.Find("testBundleURL"), Value(NSURL{"/private/Runner.xctest"}));
  EXPECT_EQ(*d.Find("initializeForUITesting"), Value(true));
  EXPECT_EQ(*d.Find("systemAttachmentLifetime"), Value(int64_t(2)));
  EXPECT_EQ(*d.Find("userAttachmentLifetime"), Value(int64_t(0)));
  EXPECT_EQ(*d.Find("preferredScreenCaptureFormat"), Value(int64_t(2)));
  // Already a reference in the unarchived configuration: slot 0 is "$null", so this is the
  // archive's way to say no URL.
  EXPECT_EQ(*d.Find("baselineFileURL"), Value(Uid{0}));
  EXPECT_EQ(*d.Find("aggregateStatisticsBeforeCrash"), Value(Dict{{"XCSuiteRecordsKey", Dict{}}}));
  const auto* caps = d.Find("IDECapabilities")->As<XCTCapabilities>();
  ASSERT_NE(caps, nullptr);
  std::vector<std::string> names;
  for (const auto& [k, v] : caps->CapabilitiesDictionary) {
    names.push_back(k);
    EXPECT_EQ(v, Value(true));
  }
  // Compared in insertion order, so rearranging the capabilities fails the test even when the set
  // stays the same.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "expected failure test capability", "test case run configurations", "test timeout capability",
                       "test iterations", "request diagnostics for specific devices", "delayed attachment transfer",
                       "skipped test capability", "daemon container sandbox extension", "ubiquitous test identifiers",
                       "XCTIssue capability"}));
  // With the flag set to true, the same builder turns UI testing off.
  auto xctest = NewXCTestConfiguration("R", SessionId(), "b", "p", "u", {}, {}, true, ql::SemVer(16, 0, 0));
  EXPECT_EQ(*xctest.contents.Find("initializeForUITesting"), Value(false));
}

TEST(NskaConfiguration, TargetAndTestListsOnlyWhenGiven) {
  // The target needs both a bundle id and a path. With either one empty, all three keys are left
  // out, the product module name among them.
  for (auto [bundle, path] : {std::pair<const char*, const char*>{"", "/var/app"}, {"com.x", ""}}) {
    auto c = NewXCTestConfiguration("Runner", SessionId(), bundle, path, "/u", {}, {}, false, ql::SemVer(17, 0, 0));
    for (const char* key : {"productModuleName", "targetApplicationBundleID", "targetApplicationPath"})
      EXPECT_FALSE(c.contents.Contains(key)) << key;
  }
  auto none = Config("17.0");
  for (const char* key : {"testsToRun", "testIdentifiersToRun", "testsToSkip", "testIdentifiersToSkip"})
    EXPECT_FALSE(none.contents.Contains(key)) << key;

  // An empty list that was given still writes both keys, with empty sets. Treating it like an
  // absent list would lose the difference between running no listed tests and having no list.
  auto emptyRun = Config("17.0", std::vector<std::string>{});
  EXPECT_EQ(*emptyRun.contents.Find("testsToRun"), Value(NSSet{}));
  EXPECT_EQ(*emptyRun.contents.Find("testIdentifiersToRun"), Value(XCTTestIdentifierSet{}));
  EXPECT_FALSE(emptyRun.contents.Contains("testsToSkip"));

  // Each list is written twice: as the raw names, and as parsed identifiers, where "Cls/testB"
  // becomes option 2 with the components Cls and testB.
  auto skip = Config("17.0", std::nullopt, std::vector<std::string>{"Cls/testB"});
  EXPECT_EQ(*skip.contents.Find("testsToSkip"), Value(NSSet{List{"Cls/testB"}}));
  EXPECT_EQ(*skip.contents.Find("testIdentifiersToSkip"),
            Value(XCTTestIdentifierSet{NSMutableArray{List{XCTTestIdentifier{2, {"Cls", "testB"}}}}}));
}

// Scalars such as booleans and integers stay inside the configuration's dictionary, while texts,
// URLs and collections move to slots of their own and leave a reference behind.
TEST(NskaConfiguration, ArchivedMembersBecomeReferencesOthersStayInline) {
  XCTestConfiguration c = Config("17.0", std::vector<std::string>{"Cls/testA"});
  // Kept to show further down that archiving replaces members in its output and not in the
  // configuration passed in.
  const XCTestConfiguration before = c;
  pl::Array objects = WrittenObjects(c);
  ASSERT_GT(objects.size(), 2u);
  const pl::Dict* cfg = objects[1].AsDict();
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(objects[2], ClassDict({"XCTestConfiguration", "NSObject"}));
  EXPECT_EQ(*cfg->Find("$class"), U(2));
  // Each member appears once, and the one extra entry is "$class".
  EXPECT_EQ(cfg->size(), c.contents.size() + 1);
  EXPECT_EQ(*cfg->Find("disablePerformanceMetrics"), pl::Value(false));
  EXPECT_EQ(cfg->Find("systemAttachmentLifetime")->ToUint64(), std::optional<uint64_t>(2));
  EXPECT_EQ(*cfg->Find("baselineFileURL"), U(0));

  // Follows a reference to its slot. The argument must hold a UID, so using it on a member that
  // stayed inline would be an error in the test.
  auto at = [&](const pl::Value& ref) -> const pl::Value& { return objects.at(ref.AsUid()->value); };
  const pl::Value& url = at(*cfg->Find("testBundleURL"));
  ASSERT_NE(url.AsDict(), nullptr);
  EXPECT_EQ(at(*url.Find("NS.relative")), pl::Value("file:///private/Runner.xctest"));
  EXPECT_EQ(at(*url.Find("$class")), ClassDict({"NSURL", "NSObject"}));
  EXPECT_EQ(at(*cfg->Find("productModuleName")), pl::Value("Runner"));
  // The twelve members are archived in a fixed order: the statistics dictionary comes first.
  EXPECT_EQ(*cfg->Find("aggregateStatisticsBeforeCrash"), U(3));

  EXPECT_EQ(c, before);
  auto once = ArchiveBin(c), twice = ArchiveBin(c);
  ASSERT_TRUE(once.has_value() && twice.has_value());
  // The same input gives the same bytes, so neither slot numbers nor key order depend on earlier
  // runs.
  EXPECT_EQ(*once, *twice);
  auto xml = ArchiveXML(c);
  ASSERT_TRUE(xml.has_value());
  auto fromXml = pl::Decode(*xml);
  ASSERT_TRUE(fromXml.has_value());
  // Decoding the XML gives back the same dictionary, references included, so the CF$UID form
  // survives the round trip as real UIDs.
  EXPECT_EQ(*fromXml, pl::Value(Written(c)));
}

}  // namespace
}  // namespace ios::nskeyedarchiver
