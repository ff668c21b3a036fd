/*
 * Checks that StackText gives one line per frame, at most 32, and drops as many as it is told to
 * skip.
 */
#include "platform/base/stack_text.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ql {
namespace {

[[gnu::noinline]] std::string Outer(int skip) {
  std::string s = StackText(skip);
  asm volatile("" ::: "memory");  // keeps the call out of the tail position
  return s;
}

// The last line has no line feed, hence the extra one.
size_t Lines(const std::string& s) { return s.empty() ? 0 : size_t(std::count(s.begin(), s.end(), '\n')) + 1; }

TEST(StackText, OneLinePerFrameAndSkipDropsCallers) {
  const std::string all = Outer(0);
  ASSERT_GE(Lines(all), 3u) << all;
  EXPECT_EQ(Lines(Outer(1)), Lines(all) - 1);
  EXPECT_EQ(Lines(Outer(1000)), 0u);
  EXPECT_LE(Lines(all), 32u);
}

}  // namespace
}  // namespace ql
