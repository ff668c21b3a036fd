/*
 * Checks SemVer through its parser: accepted text is printed back in normalised form, malformed
 * text must give one fixed message, and pairs of parsed versions pin down the ordering, including
 * pre-release and build parts.
 */
#include "platform/semver/semver.h"

#include <gtest/gtest.h>

namespace ql {
namespace {

TEST(SemVerTest, ParsesAndPrintsWithMissingPartsAsZero) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"17.4.1", "17.4.1"}, {"17.4", "17.4.0"},     {"16.7", "16.7.0"},         {"17", "17.0.0"},
      {"v2.1.3", "2.1.3"},  {"16.0-beta", "16.0.0-beta"}, {"1.2.3+b.7", "1.2.3+b.7"},
  };
  for (const auto& c : cases) {
    auto v = SemVer::Parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(v->String(), c.out) << c.in;
  }
}

TEST(SemVerTest, RejectsMalformed) {
  for (const char* in : {"", "17.", ".4", "1.2.3.4", "a.b", "17.4.x", "1.2-", "1.2+", "-1.2", "1..2"}) {
    auto v = SemVer::Parse(in);
    ASSERT_FALSE(v) << in;
    EXPECT_EQ(v.error().Message(), "Invalid Semantic Version") << in;
  }
}

TEST(SemVerTest, Orders) {
  // value() needs a successful parse, so the literals passed here must be valid versions.
  auto v = [](const char* s) { return SemVer::Parse(s).value(); };
  EXPECT_LT(v("16.7"), v("17.0"));
  EXPECT_LT(v("17.3.9"), v("17.4"));
  EXPECT_EQ(v("17.4"), v("17.4.0"));
  EXPECT_LT(v("17.4.0-beta"), v("17.4.0"));
  // Numeric pre-release parts compare as numbers; as text, "10" would sort before "2".
  EXPECT_LT(v("1.0.0-alpha.2"), v("1.0.0-alpha.10"));
  EXPECT_LT(v("1.0.0-alpha"), v("1.0.0-alpha.1"));
  EXPECT_LT(v("1.0.0-2"), v("1.0.0-alpha"));
  // Build metadata plays no part in equality.
  EXPECT_EQ(v("1.2.3+a"), v("1.2.3+b"));
  EXPECT_TRUE(v("17.4").GreaterThan(v("17.3.1")));
  EXPECT_LT(v("9.10"), v("10.2"));
}

}  // namespace
}  // namespace ql
