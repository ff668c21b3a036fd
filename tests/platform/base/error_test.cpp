#include "platform/base/error.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/alloc_count.h"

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

Result<int> Wrapped(bool ok) {
  int v = TRY_WRAP(Parse(ok), "parsing");
  return v + 1;
}

Status Prefixed(bool ok, int n) {
  TRY_PREFIXF(Parse(ok), "step {}: ", n);
  return {};
}

TEST(ErrorTest, TryWrapAndTryPrefixfKeepTheCause) {
  EXPECT_EQ(Wrapped(true).value(), 8);
  auto r = Wrapped(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "parsing: reading header: EOF");
  EXPECT_TRUE(Is(r.error(), ErrEndOfStream()));
  EXPECT_TRUE(Prefixed(true, 3));
  auto p = Prefixed(false, 3);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "step 3: reading header: EOF");
  EXPECT_TRUE(Is(p.error(), ErrEndOfStream()));
}

TEST(ErrorTest, WrapfPutsCauseWhereTheFormatSays) {
  Error e = Wrapf(ErrDeadlineExceeded(), "Error '{}' while reading", ErrDeadlineExceeded().Message());
  EXPECT_EQ(e.Message(), "Error 'context deadline exceeded' while reading");
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded()));
}

TEST(ErrorTest, PrefixedChainsComposeTheirTextOnce) {
  Error inner = Errorf("bad byte {}", 7);
  Error e = Error::Prefixed("b: ", Prefixf(Wrap(inner, "c"), "{}: ", "d"));
  EXPECT_EQ(e.Message(), "b: d: c: bad byte 7");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "d: c: bad byte 7");
  EXPECT_EQ(e.Cause()->Cause()->Message(), "c: bad byte 7");
  EXPECT_TRUE(Is(Wrap(Wrap(ErrClosed(), "x"), "y"), ErrClosed()));

  // Copies and moves keep the text; the moved-from error is empty.
  Error copy = e;
  EXPECT_EQ(copy.Message(), e.Message());
  Error moved = std::move(copy);
  EXPECT_EQ(moved.Message(), "b: d: c: bad byte 7");
  EXPECT_EQ(copy.Message(), "");  // NOLINT(bugprone-use-after-move): a moved-from error stays usable
  copy = moved;
  EXPECT_EQ(copy.Message(), moved.Message());
  moved = Wrap(ErrEndOfStream(), "read");
  EXPECT_EQ(moved.Message(), "read: EOF");
  EXPECT_EQ(copy.Message(), "b: d: c: bad byte 7");

  // A chain joins the texts of errors that are already whole.
  Error joined = Wrap(Error::Join({Wrap(ErrClosed(), "one"), Error("two")}), "both");
  EXPECT_EQ(joined.Message(), "both: one: use of closed network connection\ntwo");
}

// Every level of a deep chain costs its prefix: 2000 levels over a 64 KiB text allocate a few
// hundred KiB in all, not 2000 copies of the text (128 MiB).
TEST(ErrorTest, DeepChainsCostTheirPrefixes) {
  const std::string big(64 << 10, 'x');
  test::AllocationMeter meter;
  Error e(big);
  for (int i = 0; i < 2000; ++i) e = Wrap(std::move(e), "level");
  const std::string& text = e.Message();
  EXPECT_EQ(text.size(), big.size() + 2000 * std::string_view("level: ").size());
  EXPECT_EQ(text.substr(0, 14), "level: level: ");
  EXPECT_LT(meter.Bytes(), 1u << 20);
}

// Several threads asking one shared chain for its text see the same text (run under the thread
// sanitizer too).
TEST(ErrorTest, MessageOfOneChainFromManyThreads) {
  for (int round = 0; round < 50; ++round) {
    Error e = Wrap(Wrap(Wrap(ErrCanceled(), "a"), "b"), "c");
    const Error* shared = &e;
    std::vector<std::thread> threads;
    std::vector<std::string> seen(4);
    for (size_t t = 0; t < seen.size(); ++t)
      threads.emplace_back([&, t] { seen[t] = shared->Message() + "|" + shared->Cause()->Message(); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, "c: b: a: context canceled|b: a: context canceled");
  }
}

}  // namespace
}  // namespace ql
