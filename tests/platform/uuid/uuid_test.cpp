/*
 * Checks that generated identifiers are well formed and distinct, that parsing and the two printed
 * forms agree, and that bad text yields a result that tests false.
 */
#include "platform/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace ql {
namespace {

TEST(UuidTest, RandomIsVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = Uuid::NewRandom();
    ASSERT_TRUE(u);
    std::string s = u->String();
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '4') << s;
    // Index 19 opens the fourth group (8+1+4+1+4+1 characters precede it); the variant's fixed top
    // bits 10 leave only 8, 9, a or b there.
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    EXPECT_TRUE(seen.insert(s).second) << "repeated " << s;
  }
}

TEST(UuidTest, ParsesBothCasesAndPrintsBoth) {
  auto u = Uuid::Parse("0123ABCD-4567-89ab-CDEF-0123456789ab");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->String(), "0123abcd-4567-89ab-cdef-0123456789ab");
  EXPECT_EQ(u->UpperString(), "0123ABCD-4567-89AB-CDEF-0123456789AB");
  EXPECT_EQ(u->Bytes()[0], 0x01);
  EXPECT_EQ(u->Bytes()[15], 0xab);
  EXPECT_EQ(Uuid::Parse(u->String()).value(), *u);
  EXPECT_TRUE(Uuid().IsNil());
  EXPECT_FALSE(u->IsNil());
}

TEST(UuidTest, RejectsMalformed) {
  // Each input breaks one thing: empty, 35 characters, 37 characters, a plus sign as separator,
  // and g as a digit.
  for (const char* in : {"", "0123abcd-4567-89ab-cdef-0123456789a", "0123abcd-4567-89ab-cdef-0123456789abc",
                         "0123abcd+4567-89ab-cdef-0123456789ab", "0123abcg-4567-89ab-cdef-0123456789ab"}) {
    EXPECT_FALSE(Uuid::Parse(in)) << in;
  }
}

}  // namespace
}  // namespace ql
