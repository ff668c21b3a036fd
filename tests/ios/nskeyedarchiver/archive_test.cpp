#include <gtest/gtest.h>

#include "ios/nskeyedarchiver/internal.h"
#include "platform/plist/plist.h"

namespace ios::nskeyedarchiver {
namespace {
namespace pl = ql::plist;

TEST(Archive, Smoke) {
  auto b = ArchiveBin(Value("hello"));
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  auto back = Unarchive(*b);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], Value("hello"));
}

}  // namespace
}  // namespace ios::nskeyedarchiver
