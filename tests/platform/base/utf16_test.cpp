/*
 * Checks conversion between UTF-8 and UTF-16 in both directions: bad UTF-8 is an error, while a
 * lone surrogate becomes U+FFFD.
 */
#include "platform/base/utf16.h"

#include <gtest/gtest.h>

namespace ql {
namespace {

TEST(Utf16Test, RoundTripsEveryPlane) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"plain ascii", u"plain ascii"},
      {"\xc3\xa9t\xc3\xa9", u"\u00e9t\u00e9"},
      {"签名成功", u"\u7b7e\u540d\u6210\u529f"},
      {"\xf0\x9f\x93\xb1 phone", u"\U0001F4F1 phone"},
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", u"\uFFFF\U0010FFFF"},
  };
  for (const auto& c : cases) {
    auto wide = Utf8ToUtf16(c.utf8);
    ASSERT_TRUE(wide) << c.utf8;
    EXPECT_EQ(*wide, c.utf16) << c.utf8;
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
}

TEST(Utf16Test, RefusesWhatIsNotUtf8AndReplacesLoneSurrogates) {
  // Overlong forms, an encoded surrogate, a value past U+10FFFF, a cut-off sequence, a stray
  // continuation byte and a byte UTF-8 never uses.
  for (std::string bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ok\xe7\xad", "\x80",
                          "\xff"}) {
    auto wide = Utf8ToUtf16(bad);
    ASSERT_FALSE(wide) << bad;
    EXPECT_NE(wide.error().Message().find("invalid UTF-8 at byte"), std::string::npos);
  }
  // The offset is where the broken sequence starts, after the two bytes of "ok".
  EXPECT_EQ(Utf8ToUtf16("ok\xe7\xad").error().Message(), "invalid UTF-8 at byte 2");
  EXPECT_EQ(Utf16ToUtf8(std::u16string{u'a', char16_t(0xD800), u'b', char16_t(0xDC00)}), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

}  // namespace
}  // namespace ql
