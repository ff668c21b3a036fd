// The HTTP/2 layer over an in-memory stream: what a hostile SETTINGS frame costs, and how many
// writes and reads a message takes. The allocation meter replaces the global operator new, so
// these cases live in a binary of their own.
#include <gtest/gtest.h>

#include <malloc.h>

#include <optional>
#include <string>
#include <vector>

#include "ios/http/http.h"
#include "ios/remotexpc.h"
#include "ios/xpc/connection.h"
#include "platform/base/io.h"
#include "tests/ios/core/fake_stream.h"
#include "tests/support/alloc_count.h"

namespace ios::http {
namespace {

using ql::test::AllocationMeter;

void AppendFrame(ql::Bytes& out, FrameType type, uint8_t flags, uint32_t stream, std::span<const uint8_t> payload) {
  uint8_t h[9];
  ql::io::PutBE24(h, uint32_t(payload.size()));
  h[3] = uint8_t(type);
  h[4] = flags;
  ql::io::PutBE32(h + 5, stream);
  out.insert(out.end(), h, h + 9);
  out.insert(out.end(), payload.begin(), payload.end());
}

void AppendSettings(ql::Bytes& out, std::vector<Setting> settings) {
  ql::Bytes p;
  for (const auto& s : settings) {
    uint8_t e[6];
    ql::io::PutBE16(e, s.ID);
    ql::io::PutBE32(e + 2, s.Val);
    p.insert(p.end(), e, e + 6);
  }
  AppendFrame(out, FrameType::kSettings, 0, 0, p);
}

void AppendWindowUpdate(ql::Bytes& out, uint32_t stream, uint32_t increment) {
  uint8_t p[4];
  ql::io::PutBE32(p, increment);
  AppendFrame(out, FrameType::kWindowUpdate, 0, stream, p);
}

// The largest SETTINGS frame the reader accepts, 2,796,202 entries: identifiers 1 to 7 over and
// over, each with its position as the value.
ql::Bytes HugeSettings() {
  constexpr size_t kEntries = 0xFFFFFF / 6;
  ql::Bytes p(kEntries * 6);
  for (size_t i = 0; i < kEntries; ++i) {
    ql::io::PutBE16(&p[i * 6], uint16_t(i % 7 + 1));
    ql::io::PutBE32(&p[i * 6 + 2], uint32_t(i));
  }
  ql::Bytes out;
  AppendFrame(out, FrameType::kSettings, 0, 0, p);
  return out;
}

TEST(Http2Settings, AHugeSettingsFrameKeepsAFixedNumberOfEntries) {
  const ql::Bytes frame = HugeSettings();
  ql::io::BytesReader in(frame);
  FrameReader r(in);
  AllocationMeter meter;
  auto f = r.ReadFrame();
  const uint64_t allocated = meter.Bytes();
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_LE(f->Settings.size(), 16u);
  // It used to keep every entry and the payload: 70 MiB for a 16 MiB frame.
  EXPECT_LT(allocated, 1u << 20);
  // A later value of an identifier replaces the earlier one, as applying them in order would.
  constexpr uint32_t kEntries = 0xFFFFFF / 6;
  for (uint16_t id = 1; id <= 7; ++id) {
    uint32_t last = kEntries - 1;
    while (last % 7 + 1 != id) --last;
    size_t kept = 0;
    uint32_t val = 0;
    for (const auto& e : f->Settings) {
      if (e.ID != id) continue;
      ++kept;
      val = e.Val;
    }
    EXPECT_EQ(kept, 1u) << "identifier " << id;
    EXPECT_EQ(val, last) << "identifier " << id;
  }
}

TEST(Http2Settings, AHugeSettingsFrameFromThePeerCostsLittle) {
  ql::Bytes in;
  AppendSettings(in, {{kSettingMaxFrameSize, 32768}});
  const ql::Bytes huge = HugeSettings();
  in.insert(in.end(), huge.begin(), huge.end());
  uint8_t hello[] = {'h', 'i'};
  AppendFrame(in, FrameType::kData, 0, ClientServer, hello);
  auto s = std::make_shared<ios_test::FakeStream>(in);
  auto h = NewHttpConnection(ql::Context::Background(), s);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  uint8_t buf[2];
  AllocationMeter meter;
  auto n = (*h)->ReadClientServerStream(ql::Context::Background(), buf);
  const uint64_t allocated = meter.Bytes();
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(std::string(buf, buf + 2), "hi");
  EXPECT_LT(allocated, 1u << 20);
  // The huge frame's last value of identifier 5 (maximum frame size) is the one in force.
  uint32_t last = 0xFFFFFF / 6 - 1;
  while (last % 7 + 1 != kSettingMaxFrameSize) --last;
  EXPECT_EQ((*h)->PeerMaxFrameSize(), last);
}

// ---------------------------------------------------------------- writes and reads per message

class CountingStream : public ios_test::FakeStream {
 public:
  using FakeStream::FakeStream;
  ql::Result<size_t> Read(std::span<uint8_t> buf) override {
    ++readCalls;
    return FakeStream::Read(buf);
  }
  int readCalls = 0;
};

ql::Bytes XpcBytes(uint32_t flags, std::optional<xpc::Dict> body) {
  xpc::BytesWriter w;
  EXPECT_TRUE(xpc::EncodeMessage(w, xpc::Message{flags, std::move(body), 0}).has_value());
  return w.bytes;
}

// DATA frames of at most 16,384 bytes, as a device sends them.
void AppendData(ql::Bytes& out, uint32_t stream, std::span<const uint8_t> data) {
  size_t off = 0;
  do {
    size_t n = std::min<size_t>(16384, data.size() - off);
    AppendFrame(out, FrameType::kData, 0, stream, data.subspan(off, n));
    off += n;
  } while (off < data.size());
}

// The device's side of a whole conversation, scripted: its SETTINGS with wide windows, the three
// set-up replies, then replies with `replySizes` bytes of payload on stream 3.
ql::Bytes DeviceScript(std::initializer_list<size_t> replySizes) {
  ql::Bytes in;
  AppendSettings(in, {{kSettingInitialWindowSize, 1u << 24}});
  AppendWindowUpdate(in, 0, 1u << 24);
  AppendData(in, ClientServer, XpcBytes(xpc::AlwaysSetFlag, xpc::Dict{}));
  AppendData(in, ServerClient, XpcBytes(xpc::AlwaysSetFlag | xpc::InitHandshakeFlag, std::nullopt));
  AppendData(in, ClientServer, XpcBytes(0x201, std::nullopt));
  for (size_t size : replySizes)
    AppendData(in, ServerClient,
               XpcBytes(xpc::AlwaysSetFlag | xpc::DataFlag, xpc::Dict{{"payload", xpc::Bytes(size, 7)}}));
  return in;
}

TEST(Http2Batching, AMessageLeavesInOneWriteAndItsReplyIsReadInFewReads) {
  for (size_t size : {size_t(64), size_t(4096), size_t(65536)}) {
    SCOPED_TRACE(size);
    auto s = std::make_shared<CountingStream>(DeviceScript({size}));
    auto h = NewHttpConnection(ql::Context::Background(), s);
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    auto conn = CreateXpcConnection(ql::Context::Background(), std::move(*h));
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    const size_t before = s->output.size();
    const int writes = s->writeCalls;
    ASSERT_TRUE(conn->Send(ql::Context::Background(), xpc::Dict{{"payload", xpc::Bytes(size, 9)}}).has_value());
    EXPECT_EQ(s->writeCalls - writes, 1);
    // The frames are those of today: 32 bytes, then the dictionary in pieces of the peer's
    // maximum frame size (16,384 here).
    size_t at = before;
    std::vector<uint32_t> lengths;
    while (at < s->output.size()) {
      lengths.push_back(ql::io::GetBE24(&s->output[at]));
      EXPECT_EQ(s->output[at + 3], uint8_t(FrameType::kData));
      at += 9 + lengths.back();
    }
    ASSERT_GE(lengths.size(), 2u);
    EXPECT_EQ(lengths[0], 32u);
    for (size_t i = 1; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 16384u);
    const int reads = s->readCalls;
    auto reply = conn->ReceiveOnServerClientStream(ql::Context::Background());
    ASSERT_TRUE(reply.has_value()) << reply.error().Message();
    ASSERT_TRUE(reply->has_value());
    // The whole reply is there at once: it is read in a few large reads, not two per frame.
    EXPECT_LE(s->readCalls - reads, 3) << "frames of the reply: " << (size + 100) / 16384 + 1;
  }
}

// ---------------------------------------------------------------- buffers kept per connection

// Counts what is written and keeps none of it, so the meter sees the connection's own allocations.
class SinkStream : public ios_test::FakeStream {
 public:
  using FakeStream::FakeStream;
  ql::Result<size_t> Write(std::span<const uint8_t> buf) override {
    written += buf.size();
    return buf.size();
  }
  size_t written = 0;
};

// Bytes the allocator has handed out and not yet taken back.
size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

struct XpcOverScript {
  std::shared_ptr<SinkStream> stream;
  std::optional<xpc::Connection> conn;
};

XpcOverScript OpenXpc(std::initializer_list<size_t> replySizes) {
  XpcOverScript x{std::make_shared<SinkStream>(DeviceScript(replySizes)), std::nullopt};
  auto h = NewHttpConnection(ql::Context::Background(), x.stream);
  EXPECT_TRUE(h.has_value()) << h.error().Message();
  if (!h) return x;
  auto conn = CreateXpcConnection(ql::Context::Background(), std::move(*h));
  EXPECT_TRUE(conn.has_value()) << conn.error().Message();
  if (conn) x.conn.emplace(std::move(*conn));
  return x;
}

// A message of `size` payload bytes out, and a reply of the next scripted size back.
void RoundTrip(xpc::Connection& conn, const xpc::Dict& body, size_t replySize) {
  ASSERT_TRUE(conn.Send(ql::Context::Background(), body).has_value());
  auto reply = conn.ReceiveOnServerClientStream(ql::Context::Background());
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  ASSERT_TRUE(reply->has_value());
  const xpc::Value* p = (*reply)->Find("payload");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->As<xpc::Bytes>()->size(), replySize);
}

// Once the first message has set the connection up, a round trip allocates the reply it returns
// and little else: the body is neither copied nor encoded, framed or read into buffers of its own.
// It used to take seven times the payload (448 KiB for a 64 KiB trip: the body's copy, the
// encoder's buffer, the read's doubling buffer and the reply).
TEST(XpcBuffers, ARoundTripAllocatesLittleBeyondTheReply) {
  for (size_t size : {size_t(4096), size_t(65536)}) {
    SCOPED_TRACE(size);
    auto x = OpenXpc({size, size, size, size});
    ASSERT_TRUE(x.conn);
    const xpc::Dict body{{"payload", xpc::Bytes(size, 9)}};
    RoundTrip(*x.conn, body, size);
    for (int i = 0; i < 3; ++i) {
      AllocationMeter meter;
      RoundTrip(*x.conn, body, size);
      EXPECT_LE(meter.Bytes(), size + 2048) << "round trip " << i + 2;
    }
  }
}

// The kept buffers do not keep a huge message's size: after one, the heap is back near where it was.
TEST(XpcBuffers, AHugeMessageLeavesNoHugeBuffersBehind) {
  constexpr size_t kHuge = 8u << 20;
  auto x = OpenXpc({65536, kHuge, 65536});
  ASSERT_TRUE(x.conn);
  const xpc::Dict small{{"payload", xpc::Bytes(65536, 9)}};
  RoundTrip(*x.conn, small, 65536);
  const size_t before = HeapInUse();
  {
    const xpc::Dict huge{{"payload", xpc::Bytes(kHuge, 9)}};
    RoundTrip(*x.conn, huge, kHuge);
  }
  RoundTrip(*x.conn, small, 65536);
  const size_t after = HeapInUse();
  EXPECT_LT(after, before + (1u << 20)) << "before " << before << ", after " << after;
}

// A connection moved away from leaves a shell whose calls fail as closed (its buffers went along).
TEST(XpcBuffers, AMovedFromConnectionFailsAsClosed) {
  auto x = OpenXpc({64});
  ASSERT_TRUE(x.conn);
  xpc::Connection moved(std::move(*x.conn));
  const auto& ctx = ql::Context::Background();
  EXPECT_TRUE(ql::Is(x.conn->Send(ctx, xpc::Dict{}).error(), ql::ErrClosed()));
  EXPECT_TRUE(ql::Is(x.conn->ReceiveOnClientServerStream(ctx).error(), ql::ErrClosed()));
  EXPECT_TRUE(ql::Is(x.conn->ReceiveOnServerClientStream(ctx).error(), ql::ErrClosed()));
  RoundTrip(moved, xpc::Dict{{"payload", xpc::Bytes(64, 9)}}, 64);
}

}  // namespace
}  // namespace ios::http
