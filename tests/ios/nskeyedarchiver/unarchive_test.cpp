/*
 * Checks the unarchiver as a whole: validation of the outer dictionary, error messages and the
 * place they name, decoding of primitives and collections, limits on work, and reading back what
 * the archiver writes. Tables are written by hand with the builders from the test utilities,
 * encoded and passed to Unarchive. Two families of errors are kept apart: some messages are
 * compared whole, while structural faults and exceeded limits start with "Unarchive: " and end
 * with a path to the object at fault.
 */
#include <gtest/gtest.h>

#include "platform/base/log.h"
#include "tests/ios/nskeyedarchiver/test_util.h"

namespace ios::nskeyedarchiver {
namespace {

using namespace testing;

// Searching backwards from position 0 can match at the start alone, so the rest of the string is
// not scanned.
bool StartsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// The messages are compared in full, including their spelling, because they are expected without
// prefix or place.
TEST(NskaUnarchive, ChecksTheArchiveDictionaryInOrder) {
  const pl::Value objects = pl::Array{"$null", "x"};
  const pl::Value top = pl::Dict{{"root", pl::Uid{1}}};
  // "only the archiver" lacks three keys and must report "$top", which pins that check ahead of
  // those for "$objects" and "$version". The cases with a wrong value hold all four keys, so
  // nothing but the value can be the cause.
  struct Case {
    const char* name;
    pl::Dict archive;
    std::string error;
  } cases[] = {
      {"no archiver", pl::Dict{{"$version", 100000}, {"$top", top}, {"$objects", objects}},
       "Invalid NSKeyedAchiverObject, missing key '$archiver'"},
      {"other archiver", pl::Dict{{"$archiver", "NSArchiver"}, {"$version", 100000}, {"$top", top}, {"$objects", objects}},
       "Invalid value: NSArchiver for key '$archiver', expected: 'NSKeyedArchiver'"},
      {"only the archiver", pl::Dict{{"$archiver", "NSKeyedArchiver"}},
       "Invalid NSKeyedAchiverObject, missing key '$top'"},
      {"no objects", pl::Dict{{"$archiver", "NSKeyedArchiver"}, {"$top", top}, {"$version", 100000}},
       "Invalid NSKeyedAchiverObject, missing key '$objects'"},
      {"no version", pl::Dict{{"$archiver", "NSKeyedArchiver"}, {"$top", top}, {"$objects", objects}},
       "Invalid NSKeyedAchiverObject, missing key '$version'"},
      {"old version", pl::Dict{{"$archiver", "NSKeyedArchiver"}, {"$version", 99999}, {"$top", top}, {"$objects", objects}},
       "Invalid value: 99999 for key '$version', expected: '100000'"},
  };
  for (const auto& c : cases) {
    auto r = Unarchive(Bin(c.archive));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
}

// Faults in the shape of the archive, from the outermost value down to single references. Each
// names what was found, and in most cases what was expected in its place.
TEST(NskaUnarchive, StructuralFaultsCarryThePrefixAndAPlace) {
  const pl::Value cls = ClassDict({"NSArray", "NSObject"});
  const pl::Value dictCls = ClassDict({"NSDictionary", "NSObject"});
  // Indices are checked against the table size, so with one entry U(1) is already outside. With
  // two roots the names "$0" and "$1" are expected, which is why "$0" and "$2" fail. A class
  // reference of U(0) reaches the text "$null" and is reported as a string, not as a missing
  // class.
  struct Case {
    const char* name;
    pl::Value archive;
    std::string what;  // the first line after "Unarchive: "
  } cases[] = {
      {"archive is a list", pl::Array{1}, "the archive is an array, not a dictionary"},
      {"objects no list",
       pl::Dict{{"$archiver", "NSKeyedArchiver"}, {"$version", 100000}, {"$top", pl::Dict{}}, {"$objects", "x"}},
       "\"$objects\" is a string, not a list"},
      {"top no dictionary",
       pl::Dict{{"$archiver", "NSKeyedArchiver"}, {"$version", 100000}, {"$top", 1}, {"$objects", pl::Array{}}},
       "\"$top\" is an unsigned integer, not a dictionary"},
      {"archiver no text", pl::Dict{{"$archiver", 1}}, "\"$archiver\" is an unsigned integer, not a text"},
      {"version no integer",
       pl::Dict{{"$archiver", "NSKeyedArchiver"}, {"$version", "100000"}, {"$top", pl::Dict{}}, {"$objects", pl::Array{}}},
       "\"$version\" is a string, not an integer"},
      {"missing $1", Archive({"$null", "a"}, pl::Dict{{"$0", pl::Uid{1}}, {"$2", pl::Uid{1}}}),
       "\"$top\" has 2 keys but no \"$1\""},
      {"root outside the table", Archive({"$null"}), "reference 1 outside the object table of 1 entries"},
      {"member outside the table", Archive({"$null", pl::Dict{{"$class", U(2)}, {"NS.objects", pl::Array{U(9)}}}, cls}),
       "reference 9 outside the object table of 3 entries"},
      {"class outside the table", Archive({"$null", pl::Dict{{"$class", U(5)}}}),
       "reference 5 outside the object table of 2 entries"},
      {"non-UID member", Archive({"$null", pl::Dict{{"$class", U(2)}, {"NS.objects", pl::Array{1}}}, cls}),
       "reference list holds an unsigned integer, not a UID"},
      {"members no list", Archive({"$null", pl::Dict{{"$class", U(2)}, {"NS.objects", U(0)}}, cls}),
       "reference list is a UID, not a list"},
      {"class entry no dictionary", Archive({"$null", pl::Dict{{"$class", U(0)}}}),
       "class entry is a string, not a dictionary"},
      {"classname no text", Archive({"$null", pl::Dict{{"$class", U(2)}}, pl::Dict{{"$classname", 5}}}),
       "class entry has no text \"$classname\""},
      {"fewer values than keys",
       Archive({"$null", pl::Dict{{"$class", U(2)}, {"NS.keys", pl::Array{U(3), U(3)}}, {"NS.objects", pl::Array{U(3)}}},
                dictCls, "k"}),
       "1 values for 2 keys"},
      {"mixed keys",
       Archive({"$null", pl::Dict{{"$class", U(2)}, {"NS.keys", pl::Array{U(3), U(4)}}, {"NS.objects", pl::Array{U(3), U(3)}}},
                dictCls, "k", 1}),
       "dictionary key 1 is a uint64, not a text"},
  };
  for (const auto& c : cases) {
    // Encoded directly instead of through Bin, because the first case is an array and not a
    // dictionary.
    auto r = Unarchive(pl::EncodeBinary(c.archive));
    ASSERT_FALSE(r.has_value()) << c.name;
    const std::string& m = r.error().Message();
    // The newline belongs to the prefix: it proves that the first line ends there and has no
    // further text.
    ASSERT_TRUE(StartsWith(m, "Unarchive: " + c.what + "\n")) << c.name << ": " << m;
    // Something must follow the newline, so a message that lost its place fails even though its
    // first line is right.
    EXPECT_GT(m.size(), ("Unarchive: " + c.what + "\n").size()) << c.name << ": the place is missing";
  }
  // The place names the way down to the fault.
  auto r = UnarchiveTable({"$null", pl::Dict{{"$class", U(2)}, {"NS.objects", pl::Array{U(3)}}}, cls,
                           pl::Dict{{"$class", U(2)}, {"NS.objects", pl::Array{U(7)}}}});
  ASSERT_FALSE(r.has_value());
  // The root at 1 refers to the array at 3, which refers to 7 in a table of entries 0 to 3. The
  // path lists both arrays, outermost first, with their class names.
  EXPECT_EQ(r.error().Message(),
            "Unarchive: reference 7 outside the object table of 4 entries\n"
            "at $objects[1] (NSArray) > $objects[3] (NSArray)");
}

// Wraps an empty array `depth` times, so NestedLists(2) is [[[]]]. These are property-list arrays
// placed directly in each other, not objects linked by references.
pl::Value NestedLists(int depth) {
  pl::Value v = pl::Array{};
  for (int i = 0; i < depth; ++i) v = pl::Array{std::move(v)};
  return v;
}

// These messages come without the "Unarchive: " prefix and without a place, so they are compared
// whole.
TEST(NskaUnarchive, ErrorsReturnedAsTheyAre) {
  // Table entries may be primitives or dictionaries with a class; a UID, list or date standing
  // there is refused and printed. Lists print with spaces between their members, as in [a 1], and
  // a missing class prints as <nil>. The 400-level list shows five brackets and then "...".
  struct Case {
    const char* name;
    pl::Array objects;
    std::string error;
  } cases[] = {
      {"unknown class", {"$null", pl::Dict{{"$class", U(2)}}, ClassDict({"NSFrobnicator", "NSObject"})},
       "Unknown class:NSFrobnicator"},
      {"entry is a UID", {"$null", pl::Uid{5}}, "object not a dictionary: 5"},
      {"entry is a list", {"$null", pl::Array{"a", 1}}, "object not a dictionary: [a 1]"},
      {"entry is a date", {"$null", pl::Date{978307200}}, "object not a dictionary: 2001-01-01 00:00:00 +0000 UTC"},
      // The text of a deep entry is cut short rather than walked to the bottom.
      {"entry is a deep list", {"$null", NestedLists(400)}, "object not a dictionary: [[[[[...]]]]]"},
      {"no class", {"$null", pl::Dict{{"NS.objects", pl::Array{}}}}, "Could not find class for <nil>"},
      {"class no UID", {"$null", pl::Dict{{"$class", 2}}}, "Could not find class for 2"},
  };
  for (const auto& c : cases) {
    // The table is copied, as the case is const; its name and expected message are still needed
    // below.
    auto r = UnarchiveTable(c.objects);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
}

// Covers values that need no record type: numbers, texts, bytes and lists, and the way "$top"
// becomes the list of results.
TEST(NskaUnarchive, PrimitivesCollectionsAndRoots) {
  const pl::Value cls = ClassDict({"NSMutableArray", "NSArray", "NSObject"});
  // Non-negative integers arrive unsigned whatever their stored kind; UID 0 reads as "$null".
  Value v = Root({"$null",
                  pl::Dict{{"$class", U(2)},
                           {"NS.objects", pl::Array{U(3), U(4), U(5), U(0), U(6), U(7), U(8)}}},
                  cls, pl::Value(int64_t(5)), pl::Value(int64_t(-5)), pl::Value(uint64_t(UINT64_MAX)), 2.5, true,
                  Bytes{9}});
  // The references 3, 4, 5, 0, 6, 7, 8 give the members in that order. The signed 5 arrives as 5u,
  // -5 keeps its sign, and the largest unsigned number is not squeezed into a signed one.
  EXPECT_EQ(v, Value(List{5u, int64_t(-5), uint64_t(UINT64_MAX), "$null", 2.5, true, Bytes{9}}));

  // NSMutableData and NSMutableString give their stored member.
  EXPECT_EQ(Root({"$null", pl::Dict{{"$class", U(2)}, {"NS.data", Bytes{1, 2}}}, ClassDict({"NSMutableData", "NSData", "NSObject"})}),
            Value(Bytes{1, 2}));
  EXPECT_EQ(Root({"$null", pl::Dict{{"$class", U(2)}, {"NS.string", "s"}}, ClassDict({"NSMutableString", "NSString", "NSObject"})}),
            Value("s"));

  // Several roots in "$0", "$1" order, whatever order the keys are stored in.
  auto r = UnarchiveTable({"$null", "first", "second"}, pl::Dict{{"$1", pl::Uid{2}}, {"$0", pl::Uid{1}}});
  // The stored order is "$1" then "$0", so a reader that followed it would return "second" first.
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, (List{"first", "second"}));
  // An empty "$top" is valid and gives an empty list, not an error.
  auto none = UnarchiveTable({"$null"}, pl::Dict{});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(NskaUnarchive, Dictionaries) {
  // In the first archive the keys 3, 4, 3 read a, b, a and the values read 1, 2, 3: a is first 1,
  // then replaced by 3, and b stays 2.
  const pl::Value cls = ClassDict({"NSMutableDictionary", "NSDictionary", "NSObject"});
  // Text keys; a later duplicate key replaces the earlier value in place.
  EXPECT_EQ(Root({"$null",
                  pl::Dict{{"$class", U(2)}, {"NS.keys", pl::Array{U(3), U(4), U(3)}}, {"NS.objects", pl::Array{U(5), U(6), U(7)}}},
                  cls, "a", "b", 1, 2, 3}),
            Value(Dict{{"a", 3u}, {"b", 2u}}));
  // Empty key and value lists are a valid, empty dictionary.
  EXPECT_EQ(Root({"$null", pl::Dict{{"$class", U(2)}, {"NS.keys", pl::Array{}}, {"NS.objects", pl::Array{}}}, cls}),
            Value(Dict{}));

  // Unsigned keys become "uint64{n}" texts, with one warning for the dictionary.
  ql::log::Capture capture(ql::log::Sink::kStderr);
  // The capture above has to exist before this call, since the warning is written while the
  // dictionary is decoded.
  EXPECT_EQ(Root({"$null",
                  pl::Dict{{"$class", U(2)}, {"NS.keys", pl::Array{U(3), U(4)}}, {"NS.objects", pl::Array{U(5), U(6)}}},
                  cls, 1, 2, "one", "two"}),
            Value(Dict{{"uint64{1}", "one"}, {"uint64{2}", "two"}}));
  auto writes = capture.Writes();
  // There are two unsigned keys, so a count of one shows that the warning is not repeated for each
  // key.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_NE(writes[0].find("non string key dict found, lazy decoding by converting keys to strings :-), fix later"),
            std::string::npos)
      << writes[0];
}

// An array at 1 whose members are the arrays at 3, 5, ...: each level refers `fan` times to the next.
pl::Array Chain(size_t levels, size_t fan) {
  // Chain(2, 2) gives "$null", an array at 1 holding U(3) twice, its class at 2, an empty array at
  // 3 and its class at 4. The table grows by two entries a level, while the number of decoded
  // lists can double with each level.
  pl::Array t{"$null"};
  for (size_t i = 0; i < levels; ++i) {
    // The array about to be added lands here, its class one further on and the next level's array
    // two further on.
    size_t self = t.size();
    pl::Array members;
    // The last level stays empty, which ends the chain without a reference outside the table.
    if (i + 1 < levels)
      for (size_t k = 0; k < fan; ++k) members.push_back(U(self + 2));
    t.push_back(pl::Dict{{"$class", U(self + 1)}, {"NS.objects", members}});
    t.push_back(ClassDict({"NSArray", "NSObject"}));
  }
  return t;
}

// Small archives can describe endless or enormous results, so the reader has to stop on cycles, on
// depth and on total work, while ordinary large archives still pass.
TEST(NskaUnarchive, BoundedWork) {
  // The limits are hit separately. Chain(1000, 1) has one reference per level and runs into the
  // depth limit of 200. Chain(64, 2) is far from that depth, but its lowest level would be reached
  // 2^63 times, so the work budget has to stop it. The cycles are found directly and through a
  // dictionary.
  struct Case {
    const char* name;
    pl::Array objects;
    std::string what;
  } cases[] = {
      {"refers to itself", {"$null", pl::Dict{{"$class", U(2)}, {"NS.objects", pl::Array{U(3), U(1)}}},
                            ClassDict({"NSArray", "NSObject"}), "x"},
       "object 1 refers to itself"},
      {"cycle through a dictionary",
       {"$null", pl::Dict{{"$class", U(2)}, {"NS.keys", pl::Array{U(3)}}, {"NS.objects", pl::Array{U(4)}}},
        ClassDict({"NSDictionary", "NSObject"}), "k", pl::Dict{{"$class", U(5)}, {"NS.objects", pl::Array{U(1)}}},
        ClassDict({"NSArray", "NSObject"})},
       "object 1 refers to itself"},
      {"deep chain", Chain(1000, 1), "references nested deeper than 200"},
      {"exponential fan-out", Chain(64, 2), "the archive expands to more than its work budget"},
  };
  for (auto& c : cases) {
    auto r = UnarchiveTable(std::move(c.objects));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(StartsWith(r.error().Message(), "Unarchive: " + c.what + "\n")) << c.name << ": " << r.error().Message();
  }
  // Shared objects that are not cycles decode; so does nesting well inside the limit.
  auto shared = UnarchiveTable(Chain(10, 2));
  ASSERT_TRUE(shared.has_value()) << shared.error().Message();
  auto deep = UnarchiveTable(Chain(150, 1));
  ASSERT_TRUE(deep.has_value()) << deep.error().Message();
  const Value* v = &(*deep)[0];
  // Starts at 1 for the root list and adds one for each step down, so the empty list at the bottom
  // is the 150th.
  int levels = 1;
  while (!v->AsList()->empty()) {
    v = &(*v->AsList())[0];
    ++levels;
  }
  EXPECT_EQ(levels, 150);

  // Large archives of plain data stay inside the budget, shared entries included.
  List many;
  // The numbers make the texts distinct, so this archive is large by its count of entries and not
  // by repetition.
  for (int i = 0; i < 50000; ++i) many.emplace_back(fmt::format("text number {}", i));
  auto bin = ArchiveBin(many);
  ASSERT_TRUE(bin.has_value());
  auto back = Unarchive(*bin);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ((*back)[0], Value(many));
  // The opposite shape: 100000 references to a single text in a table of four entries. Work is
  // counted in what is expanded, so the budget must leave room for this.
  pl::Array refs(100000, U(3));
  auto sharedText = UnarchiveTable({"$null", pl::Dict{{"$class", U(2)}, {"NS.objects", refs}},
                                    ClassDict({"NSArray", "NSObject"}), "a shared key text"});
  ASSERT_TRUE(sharedText.has_value()) << sharedText.error().Message();
  EXPECT_EQ((*sharedText)[0].AsList()->size(), 100000u);
}

// A round trip through both formats, with records and plain values mixed in one list.
TEST(NskaUnarchive, ReadsWhatArchiveWrites) {
  Value v = List{Dict{{"name", "x"}, {"n", int64_t(-3)}}, NSUUID{Bytes(16, 7)}, NSNull{},
                 XCTTestIdentifier{2, {"C", "m"}}, XCTCapabilities{Dict{{"cap", 1u}}}, NSArray{List{1u}}};
  auto bin = ArchiveBin(v);
  ASSERT_TRUE(bin.has_value());
  auto xml = ArchiveXML(v);
  ASSERT_TRUE(xml.has_value());
  // Differs from the input in its last member: an NSArray record is written as an array object and
  // comes back as a plain list.
  const Value want = List{Dict{{"name", "x"}, {"n", int64_t(-3)}}, NSUUID{Bytes(16, 7)}, NSNull{},
                          XCTTestIdentifier{2, {"C", "m"}}, XCTCapabilities{Dict{{"cap", 1u}}}, List{1u}};
  // The XML text is viewed as bytes in place, so `xml` has to outlive the call; the reader tells
  // the two formats apart by content.
  for (auto r : {Unarchive(*bin), Unarchive(std::span(reinterpret_cast<const uint8_t*>(xml->data()), xml->size()))}) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0], want) << ToText((*r)[0]);
  }
  // Reader errors come back as they are.
  auto bad = Unarchive(Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1});
  ASSERT_FALSE(bad.has_value());
  // The input is the binary signature and one more byte, too short for a property list. The
  // message keeps the reader's own "plist: " prefix, with no "Unarchive: " put in front.
  EXPECT_TRUE(StartsWith(bad.error().Message(), "plist: ")) << bad.error().Message();
}

}  // namespace
}  // namespace ios::nskeyedarchiver
