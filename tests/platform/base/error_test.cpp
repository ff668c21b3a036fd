#include "platform/base/error.h"

#include <gtest/gtest.h>

namespace ql {
namespace {

Result<int> Parse(bool ok) {
  if (!ok) return Fail(Wrap(ErrEndOfStream(), "reading header"));
  return 7;
}

Result<int> Twice(bool ok) {
  int v = TRY(Parse(ok));
  return v * 2;
}

Status Nothing(bool ok) {
  TRY(Parse(ok));
  return {};
}

TEST(ErrorTest, WrapKeepsCauseAndText) {
  Error e = Wrap(Wrap(ErrCanceled(), "inner"), "outer");
  EXPECT_EQ(e.Message(), "outer: inner: context canceled");
  EXPECT_TRUE(Is(e, ErrCanceled()));
  EXPECT_FALSE(Is(e, ErrEndOfStream()));
  // Same text is not the same error.
  EXPECT_FALSE(Is(Error("EOF"), ErrEndOfStream()));
}

TEST(ErrorTest, JoinOneErrorPerLineAndIsLooksInside) {
  Error e = Error::Join({Error("first"), Wrap(ErrClosed(), "second")});
  EXPECT_EQ(e.Message(), "first\nsecond: use of closed network connection");
  EXPECT_TRUE(Is(e, ErrClosed()));
  EXPECT_TRUE(Is(Wrap(e, "job"), ErrClosed()));
}

TEST(ErrorTest, TryPropagates) {
  EXPECT_EQ(Twice(true).value(), 14);
  auto r = Twice(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "reading header: EOF");
  EXPECT_TRUE(Is(r.error(), ErrEndOfStream()));
  EXPECT_TRUE(Nothing(true));
  EXPECT_FALSE(Nothing(false));
}

TEST(ErrorTest, WrapfPutsCauseWhereTheFormatSays) {
  Error e = Wrapf(ErrDeadlineExceeded(), "Error '{}' while reading", ErrDeadlineExceeded().Message());
  EXPECT_EQ(e.Message(), "Error 'context deadline exceeded' while reading");
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded()));
}

}  // namespace
}  // namespace ql
