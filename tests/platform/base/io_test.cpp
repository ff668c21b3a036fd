#include "platform/base/io.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace ql::io {
namespace {

// Gives its bytes in bursts of the sizes it is told: a read gives what is left of the current
// burst (never more than asked for), then moves on to the next one; a burst of 0 is a read that
// gives nothing. After the last burst every read fails with `end` (EOF by default). Records every
// buffer size it was offered.
class ScriptedReader : public Reader {
 public:
  ScriptedReader(std::vector<size_t> bursts, std::optional<Error> end = std::nullopt)
      : bursts_(std::move(bursts)), end_(end.value_or(ErrEndOfStream())) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    offered.push_back(buf.size());
    if (next_ == bursts_.size()) return Fail(end_);
    size_t n = std::min(bursts_[next_] - usedOfBurst_, buf.size());
    usedOfBurst_ += n;
    if (usedOfBurst_ == bursts_[next_]) {
      ++next_;
      usedOfBurst_ = 0;
    }
    for (size_t i = 0; i < n; ++i) buf[i] = uint8_t(pos_++);
    return n;
  }

  std::vector<size_t> offered;

 private:
  std::vector<size_t> bursts_;
  Error end_;
  size_t next_ = 0;
  size_t usedOfBurst_ = 0;
  size_t pos_ = 0;
};

std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

const Error& Broken() {
  static const Error e = Error::NewSentinel("connection reset by peer");
  return e;
}

// How a failed read must look: the exact sentinel for EOF, the text and EOF cause for an
// unexpected end, the reader's own error otherwise.
enum class Want { kOk, kEof, kUnexpected, kBroken };

void ExpectOutcome(const Status& st, Want want) {
  switch (want) {
    case Want::kOk:
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      return;
    case Want::kEof:
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), "EOF");
      EXPECT_TRUE(Is(st.error(), ErrEndOfStream()));
      return;
    case Want::kUnexpected:
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), "unexpected EOF");
      EXPECT_TRUE(Is(st.error(), ErrEndOfStream()));
      return;
    case Want::kBroken:
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(Is(st.error(), Broken()));
      EXPECT_FALSE(Is(st.error(), ErrEndOfStream()));
      return;
  }
}

TEST(IoTest, ReadFullTellsEndBeforeFirstByteFromEndInside) {
  const Error wrappedEof = Wrap(ErrEndOfStream(), "tls read");
  struct Case {
    const char* name;
    std::vector<size_t> bursts;
    std::optional<Error> end;
    Want want;
  } cases[] = {
      {"whole in one read", {8}, std::nullopt, Want::kOk},
      {"whole in pieces", {1, 3, 4}, std::nullopt, Want::kOk},
      {"nothing at all", {}, std::nullopt, Want::kEof},
      {"wrapped end before the first byte", {}, wrappedEof, Want::kEof},
      {"empty read first", {0, 8}, std::nullopt, Want::kEof},
      {"ends inside", {3}, std::nullopt, Want::kUnexpected},
      {"wrapped end inside", {7}, wrappedEof, Want::kUnexpected},
      {"empty read inside", {3, 0, 5}, std::nullopt, Want::kUnexpected},
      {"broken before the first byte", {}, Broken(), Want::kBroken},
      {"broken inside", {5}, Broken(), Want::kBroken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader r(c.bursts, c.end);
    std::vector<uint8_t> buf(8, 0xEE);
    ExpectOutcome(ReadFull(r, buf), c.want);
    if (c.want == Want::kOk) {
      EXPECT_EQ(buf, Counting(8));
    }
  }
  // Nothing wanted: nothing read, even from a stream that has ended.
  ScriptedReader ended({});
  EXPECT_TRUE(ReadFull(ended, {}).has_value());
  EXPECT_TRUE(ended.offered.empty());
}

TEST(IoTest, EndOfReadMapsOnlyTheEndOfTheStream) {
  ExpectOutcome(Fail(EndOfRead(ErrEndOfStream(), 0)), Want::kEof);
  ExpectOutcome(Fail(EndOfRead(Wrap(ErrEndOfStream(), "tls read"), 0)), Want::kEof);
  ExpectOutcome(Fail(EndOfRead(ErrEndOfStream(), 1)), Want::kUnexpected);
  ExpectOutcome(Fail(EndOfRead(Broken(), 0)), Want::kBroken);
  ExpectOutcome(Fail(EndOfRead(Broken(), 9)), Want::kBroken);
  EXPECT_EQ(EndOfRead(Wrap(Broken(), "read"), 3).Message(), "read: connection reset by peer");
}

TEST(IoTest, ReadNGrowsItsPiecesWithWhatArrived) {
  // First piece 4, then as large as what has arrived, the last one cut to what is still wanted.
  ScriptedReader r({100});
  std::vector<uint8_t> out{9, 9, 9};
  ASSERT_TRUE(ReadN(r, 40, out, 4).has_value());
  EXPECT_EQ(out, Counting(40));
  EXPECT_EQ(r.offered, (std::vector<size_t>{4, 4, 8, 16, 8}));

  // Short reads: each piece is sized afresh from the bytes that arrived so far.
  ScriptedReader trickle({3, 1, 5, 100});
  ASSERT_TRUE(ReadN(trickle, 20, out, 4).has_value());
  EXPECT_EQ(out, Counting(20));
  EXPECT_EQ(trickle.offered, (std::vector<size_t>{4, 4, 4, 8, 9, 2}));
}

TEST(IoTest, ReadNShortReadKeepsWhatArrivedAndTheReadersError) {
  const Error wrappedEof = Wrap(ErrEndOfStream(), "tls read");
  struct Case {
    const char* name;
    std::vector<size_t> bursts;
    std::optional<Error> end;
    size_t arrived;
    std::string text;
    Want asReadFull;
  } cases[] = {
      {"nothing at all", {}, std::nullopt, 0, "EOF", Want::kEof},
      {"ends inside", {5, 6}, std::nullopt, 11, "EOF", Want::kUnexpected},
      {"wrapped end inside", {7}, wrappedEof, 7, "tls read: EOF", Want::kUnexpected},
      {"empty read inside", {2, 0}, std::nullopt, 2, "EOF", Want::kUnexpected},
      {"broken inside", {30}, Broken(), 30, "connection reset by peer", Want::kBroken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader r(c.bursts, c.end);
    std::vector<uint8_t> out;
    auto st = ReadN(r, 100, out, 8);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(out, Counting(c.arrived));
    EXPECT_EQ(st.error().Message(), c.text);
    ExpectOutcome(Fail(EndOfRead(st.error(), out.size())), c.asReadFull);
  }
}

TEST(IoTest, ReadNAnnouncedLengthDoesNotSizeTheBuffer) {
  // A peer announcing a gigabyte and sending 10 bytes costs about one first piece, not the
  // gigabyte.
  ScriptedReader r({10});
  std::vector<uint8_t> out;
  ASSERT_FALSE(ReadN(r, size_t{1} << 30, out).has_value());
  EXPECT_EQ(out.size(), 10u);
  EXPECT_LT(out.capacity(), 2 * kReadPiece);
  EXPECT_EQ(r.offered.front(), kReadPiece);

  ScriptedReader none({});
  ASSERT_TRUE(ReadN(none, 0, out).has_value());
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(none.offered.empty());
}

TEST(IoTest, ReadFrameSaysWhereItStopped) {
  // A 4-byte big-endian length, at most 100.
  const FrameLength length = [](std::span<const uint8_t> h) -> Result<size_t> {
    const size_t n = GetBE32(h.data());
    if (n > 100) return Fail(Errorf("length {} too long", n));
    return n;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    FrameStage stage;
    std::optional<std::string> error;  // none: the frame is read
    std::vector<uint8_t> body;         // the body read, or what of it arrived
    size_t left;                       // bytes the read must leave in the stream
  } cases[] = {
      {"whole frame", {0, 0, 0, 3, 7, 8, 9, 1}, FrameStage::Body, std::nullopt, {7, 8, 9}, 1},
      {"empty body", {0, 0, 0, 0, 5}, FrameStage::Body, std::nullopt, {}, 1},
      {"nothing at all", {}, FrameStage::Header, "EOF", {}, 0},
      {"header cut short", {0, 0}, FrameStage::Header, "unexpected EOF", {}, 0},
      {"length refused, body left unread", {0, 0, 0, 200, 1, 2}, FrameStage::Length, "length 200 too long", {}, 2},
      {"body cut short", {0, 0, 0, 5, 1, 2}, FrameStage::Body, "EOF", {1, 2}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader r(c.bytes);
    std::array<uint8_t, 4> header{};
    std::vector<uint8_t> body{0xEE};
    FrameStage stage = FrameStage::Header;
    const Status st = ReadFrame(r, header, length, body, &stage);
    if (c.error) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), *c.error);
    } else {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    }
    EXPECT_EQ(stage, c.stage);
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(r.Remaining(), c.left);
  }
}

TEST(IoTest, BytesReaderAndWriter) {
  const std::vector<uint8_t> data = Counting(5);
  BytesReader r(data);
  uint8_t two[2];
  EXPECT_EQ(r.Read({}).value(), 0u);
  EXPECT_EQ(r.Read(two).value(), 2u);
  EXPECT_EQ(r.Remaining(), 3u);
  std::vector<uint8_t> rest;
  ASSERT_TRUE(ReadN(r, 3, rest).has_value());
  EXPECT_EQ(rest, (std::vector<uint8_t>{2, 3, 4}));
  auto end = r.Read(two);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(Is(end.error(), ErrEndOfStream()));

  BytesWriter w;
  ASSERT_TRUE(w.WriteAll(std::span<const uint8_t>(data).first(2)).has_value());
  ASSERT_TRUE(w.WriteAll({}).has_value());
  ASSERT_TRUE(w.WriteAll(std::span<const uint8_t>(data).subspan(2)).has_value());
  EXPECT_EQ(w.bytes, data);
  EXPECT_EQ(w.writeSizes, (std::vector<size_t>{2, 0, 3}));
}

// The default WritePieces is one WriteAll per piece, and names the piece that failed.
TEST(IoWriter, WritePiecesIsOneWriteAllEach) {
  const std::vector<uint8_t> a{1, 2}, b{3, 4, 5};
  const std::span<const uint8_t> pieces[] = {a, {}, b};
  BytesWriter w;
  ASSERT_TRUE(w.WritePieces(pieces).has_value());
  EXPECT_EQ(w.bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(w.writeSizes, (std::vector<size_t>{2, 0, 3}));

  struct FailThird final : Writer {
    int calls = 0;
    Status WriteAll(std::span<const uint8_t>) override {
      if (++calls == 3) return Fail("broken");
      return {};
    }
  } f;
  size_t failed = 99;
  auto st = f.WritePieces(pieces, &failed);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "broken");
  EXPECT_EQ(failed, 2u);
}

}  // namespace
}  // namespace ql::io
