/*
 * Checks the field tables that QL_RECORD builds for plain structs: their order, names, keys and
 * options, and the visitors that walk them. The visitor is a generic lambda, because each field
 * arrives as a descriptor that carries its member's type; its Get reaches that member in a given
 * object.
 */
#include "platform/base/record.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rec_test {

struct connectMessage {
  std::string BundleID;
  uint32_t LibUSBMuxVersion = 3;
  std::string Key;
  int Hidden = 0;
};
// A bare name uses the member name as its key; a parenthesized entry adds options, and Hidden
// shows that several can be combined.
QL_RECORD(connectMessage, BundleID, (LibUSBMuxVersion, ql::PlistKey("kLibUSBMuxVersion")),
          (Key, ql::OmitEmpty), (Hidden, ql::NoPlist, ql::OmitEmpty))

struct Nothing {};
QL_RECORD(Nothing)

// A wide record: the field list must not be capped below the largest device reply (70 keys).
struct Wide {
  int f00, f01, f02, f03, f04, f05, f06, f07, f08, f09, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19,
      f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39,
      f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54, f55, f56, f57, f58, f59,
      f60, f61, f62, f63, f64, f65, f66, f67, f68, f69, f70, f71, f72, f73, f74, f75, f76, f77, f78, f79;
};
QL_RECORD(Wide, f00, f01, f02, f03, f04, f05, f06, f07, f08, f09, f10, f11, f12, f13, f14, f15, f16, f17, f18,
          f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38,
          f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54, f55, f56, f57, f58,
          f59, f60, f61, f62, f63, f64, f65, f66, f67, f68, f69, f70, f71, f72, f73, f74, f75, f76, f77, f78,
          (f79, ql::PlistKey("last")))

}  // namespace rec_test

namespace {

TEST(Record, FieldTableKeepsOrderNamesKeysAndOptions) {
  struct Seen {
    std::string name, key;
    bool omit, plist;
  };
  std::vector<Seen> seen;
  ql::ForEachField<rec_test::connectMessage>(
      [&](const auto& f) { seen.push_back({f.name, f.key, f.omitEmpty(), f.inPlist()}); });
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].name, "BundleID");
  EXPECT_EQ(seen[0].key, "BundleID");
  EXPECT_EQ(seen[1].name, "LibUSBMuxVersion");
  EXPECT_EQ(seen[1].key, "kLibUSBMuxVersion");
  EXPECT_FALSE(seen[1].omit);
  EXPECT_TRUE(seen[2].omit);
  EXPECT_TRUE(seen[2].plist);
  EXPECT_TRUE(seen[3].omit);
  EXPECT_FALSE(seen[3].plist);

  rec_test::connectMessage m;
  ql::ForEachField<rec_test::connectMessage>([&](const auto& f) {
    // The test has to happen at compile time: assigning a name to the int fields wouldn't compile,
    // so that branch is dropped for them.
    if constexpr (std::is_same_v<typename std::decay_t<decltype(f)>::Type, std::string>) f.Get(m) = f.name;
  });
  EXPECT_EQ(m.BundleID, "BundleID");
  EXPECT_EQ(m.Key, "Key");
}

TEST(Record, EmptyAndWideRecords) {
  // A record without fields still counts as a record, while a plain int does not.
  static_assert(ql::Record<rec_test::Nothing>);
  static_assert(!ql::Record<int>);
  EXPECT_EQ(ql::FieldCount<rec_test::Nothing>(), 0u);
  EXPECT_EQ(ql::FieldCount<rec_test::Wide>(), 80u);
  std::string last;
  int sum = 0;
  // The braces zero all 80 members, so the sum is just 1 + 5 = 6.
  rec_test::Wide w{};
  w.f79 = 5;
  w.f00 = 1;
  ql::ForEachField<rec_test::Wide>([&](const auto& f) {
    last = f.key;
    sum += f.Get(w);
  });
  EXPECT_EQ(last, "last");
  EXPECT_EQ(sum, 6);
  // Stops at the first false.
  int visited = 0;
  // The visitor returns true for 1 and 2 and false for 3, so the remaining 77 fields are not
  // visited and the result is false.
  EXPECT_FALSE(ql::ForEachFieldWhile<rec_test::Wide>([&](const auto&) { return ++visited < 3; }));
  EXPECT_EQ(visited, 3);
}

}  // namespace
