/*
 * Drives OrderedDict through insertion, replacement, erasure, copying and comparison, and checks
 * that iteration order and key lookup still agree after changes. The larger sizes repeat the same
 * steps with the lookup index in use, since small dictionaries do without it.
 */
#include "platform/base/ordered_dict.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ql {
namespace {

using D = OrderedDict<int>;

std::vector<std::string> Keys(const D& d) {
  std::vector<std::string> out;
  for (const auto& [k, v] : d) out.push_back(k);
  return out;
}

TEST(OrderedDict, OrderReplaceAndEraseOnBothSidesOfTheIndex) {
  // 5 keys stay below the index, 40 and 1000 grow it (several times for 1000).
  for (int n : {5, 40, 1000}) {
    SCOPED_TRACE(n);
    D d;
    // Inserted from the highest number down, so k1 lands at position n - 2: with n = 5 the order
    // is k4, k3, k2, k1, k0.
    for (int i = n - 1; i >= 0; --i) d.Set(fmt::format("k{}", i), i);
    ASSERT_EQ(d.size(), size_t(n));
    EXPECT_EQ(d.begin()->first, fmt::format("k{}", n - 1));
    // A repeated key keeps its first place and takes the last value.
    d.Set("k1", -1);
    ASSERT_EQ(d.size(), size_t(n));
    EXPECT_EQ(d.Entries()[size_t(n) - 2].first, "k1");
    EXPECT_EQ(*d.Find("k1"), -1);
    for (int i = 0; i < n; ++i) ASSERT_NE(d.Find(fmt::format("k{}", i)), nullptr) << i;
    EXPECT_EQ(d.Find("missing"), nullptr);
    EXPECT_FALSE(d.Contains(""));

    // Erasing keeps the others in order, and they stay findable.
    std::vector<std::string> want = Keys(d);
    // Taken near the front, so nearly all the other entries have to move up and must still be
    // found at their new positions.
    const std::string second = want[1];
    want.erase(want.begin() + 1);
    EXPECT_TRUE(d.Erase(second));
    EXPECT_EQ(Keys(d), want);
    EXPECT_FALSE(d.Erase("missing"));
    for (const auto& k : want) ASSERT_TRUE(d.Contains(k)) << k;
    d.Set("new", 7);
    EXPECT_EQ(d.Entries().back().first, "new");
    EXPECT_EQ(*d.Find("new"), 7);
  }
}

TEST(OrderedDict, CopiesAreIndependentAndEqualityKnowsOrder) {
  for (int n : {3, 50}) {
    SCOPED_TRACE(n);
    D d;
    for (int i = 0; i < n; ++i) d.Set(fmt::format("k{}", i), i);
    D copy = d;
    EXPECT_EQ(copy, d);
    copy.Set("k0", 100);
    copy.Set("extra", 1);
    EXPECT_EQ(*d.Find("k0"), 0);
    EXPECT_EQ(d.Find("extra"), nullptr);
    EXPECT_EQ(*copy.Find("k0"), 100);
    EXPECT_NE(copy, d);
    d = copy;
    EXPECT_EQ(*d.Find("extra"), 1);
    D moved = std::move(copy);
    EXPECT_EQ(*moved.Find("k0"), 100);
    EXPECT_EQ(moved, d);

    // The same entries in another order: not ==, but SameEntries.
    D reversed;
    for (auto it = d.Entries().rbegin(); it != d.Entries().rend(); ++it) reversed.Set(it->first, it->second);
    EXPECT_NE(reversed, d);
    EXPECT_TRUE(reversed.SameEntries(d));
    // The keys still match but k1 now has another value, so SameEntries compares values as well.
    reversed.Set("k1", -5);
    EXPECT_FALSE(reversed.SameEntries(d));
  }
}

TEST(OrderedDict, KeysAreWholeByteStrings) {
  D d;
  for (int i = 0; i < 20; ++i) d.Set(std::string(size_t(i), 'a'), i);  // "", "a", "aa", ...
  // The length is given because a plain C string would end at the zero byte, and the two keys
  // would both become "a".
  d.Set(std::string("a\0b", 3), 100);
  d.Set(std::string("a\0c", 3), 101);
  EXPECT_EQ(d.size(), 22u);
  EXPECT_EQ(*d.Find(""), 0);
  EXPECT_EQ(*d.Find(std::string(19, 'a')), 19);
  EXPECT_EQ(*d.Find(std::string("a\0b", 3)), 100);
  EXPECT_EQ(*d.Find(std::string("a\0c", 3)), 101);
  // Both are pointers, so this checks that the two lookups reach the same stored value.
  EXPECT_EQ(d.Find("a"), d.Find(std::string(1, 'a')));
  d.ValueAt(0) = 42;
  EXPECT_EQ(*d.Find(""), 42);
}

}  // namespace
}  // namespace ql
