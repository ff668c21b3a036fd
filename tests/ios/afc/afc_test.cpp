// AFC packets byte by byte on an in-memory stream: the requests we write, the replies we accept
// and the lengths we refuse.
#include <gtest/gtest.h>

#include "ios/afc/afc.h"
#include "tests/ios/core/fake_stream.h"

namespace {

using ios::afc::Mode;
using ios_test::FakeStream;

// Lowest byte first: LE64(0x1122) gives 22 11 and then six zero bytes.
std::vector<uint8_t> LE64(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
  return b;
}

// A reply packet as a device would send it; lengths may be given to lie.
std::vector<uint8_t> Packet(uint64_t op, std::vector<uint8_t> hp, std::vector<uint8_t> payload,
                            int64_t thisLen = -1, int64_t entireLen = -1) {
  // The 40-byte header is eight magic bytes and four 64-bit fields: entire length, this length,
  // packet number and operation.
  std::vector<uint8_t> out{'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'};
  // A negative argument means "work out the true length". The entire length builds on the given
  // ThisLen, so a false ThisLen alone stays consistent with it: 39 with no payload yields 39 for
  // both.
  uint64_t t = thisLen >= 0 ? uint64_t(thisLen) : 40 + hp.size();
  uint64_t e = entireLen >= 0 ? uint64_t(entireLen) : t + payload.size();
  // Every reply carries packet number 7 whatever the request's number was, so these tests pass
  // only while the client accepts a differing number.
  for (uint64_t v : {e, t, uint64_t(7), op}) {
    auto b = LE64(v);
    out.insert(out.end(), b.begin(), b.end());
  }
  out.insert(out.end(), hp.begin(), hp.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
// Operation 1 with the code as an 8-byte header payload. Code 0 is success; the tests expect other
// codes to come back as errors.
std::vector<uint8_t> Status(uint64_t code) { return Packet(1, LE64(code), {}); }

// Reads the eight bytes from the highest down, undoing LE64. The bounds-checked at() throws when
// the output is too short, so a missing field fails the test instead of reading past the end.
uint64_t At(const std::vector<uint8_t>& b, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b.at(off + i);
  return v;
}

// The stream must stay declared before the client, because members are initialised in that order
// and the client is built from it. Sharing the pointer lets a test inspect the bytes after the
// client has closed.
struct Fixture {
  std::shared_ptr<FakeStream> stream = std::make_shared<FakeStream>();
  ios::afc::Client client{stream};
};

TEST(Afc, OpenWriteReadClosePacketsExactly) {
  Fixture f;
  // Replies are queued up front in the order of the calls below, one for each request that is
  // really sent.
  f.stream->AddInput(Packet(14, LE64(0x1122), {}));  // open result: the handle
  f.stream->AddInput(Status(0));                     // write
  f.stream->AddInput(Packet(2, {}, {'a', 'b', 'c', 'd', 'e'}));  // read: more than asked for
  f.stream->AddInput(Status(0));                     // close
  const ql::Context ctx;

  auto file = f.client.Open(ctx, "/a.txt", Mode::WRITE_ONLY_CREATE_TRUNC);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->Handle(), 0x1122u);
  std::vector<uint8_t> want{'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'};
  // 55 is the 40-byte header, 8 bytes of mode and the 7 bytes of "/a.txt" with its zero. Without a
  // payload both lengths are equal.
  for (uint64_t v : {55, 55, 1, 13}) {
    auto b = LE64(v);
    want.insert(want.end(), b.begin(), b.end());
  }
  // The mode goes before the path, widened to 64 bits.
  for (uint8_t b : LE64(3)) want.push_back(b);
  for (char c : std::string("/a.txt")) want.push_back(uint8_t(c));
  want.push_back(0);
  EXPECT_EQ(f.stream->output, want);
  EXPECT_EQ(f.stream->writeCalls, 2);  // header, then header payload

  // Clearing the output makes the offsets below start at the new packet. The write count is not
  // reset, so it runs on from 2 to 5.
  f.stream->output.clear();
  std::vector<uint8_t> data(100, 0x5A);
  auto wrote = file->Write(ctx, data);
  ASSERT_TRUE(wrote) << wrote.error().Message();
  EXPECT_EQ(*wrote, 100u);
  // 40 for the header, 8 for the handle and 100 of data. ThisLen stops before the data and is
  // therefore 48.
  ASSERT_EQ(f.stream->output.size(), 148u);
  EXPECT_EQ(At(f.stream->output, 8), 148u);   // EntireLen
  EXPECT_EQ(At(f.stream->output, 16), 48u);   // ThisLen
  EXPECT_EQ(At(f.stream->output, 24), 2u);    // packet number
  EXPECT_EQ(At(f.stream->output, 32), 16u);   // fileWrite
  EXPECT_EQ(At(f.stream->output, 40), 0x1122u);
  EXPECT_EQ(std::vector<uint8_t>(f.stream->output.begin() + 48, f.stream->output.end()), data);
  EXPECT_EQ(f.stream->writeCalls, 5);  // header, header payload, payload

  // An empty buffer asks nothing.
  f.stream->output.clear();
  // A request here would use up the queued read reply and a packet number; the next read still
  // gets its data and number 3.
  auto none = file->Read(ctx, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(f.stream->output.empty());

  uint8_t buf[3];
  // The reply holds five bytes for a buffer of three: the result must be cut to the buffer, never
  // written past it.
  auto got = file->Read(ctx, buf);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 3u);
  EXPECT_EQ(std::string(buf, buf + 3), "abc");
  // 40 for the header, then 8 each for the handle and the count.
  ASSERT_EQ(f.stream->output.size(), 56u);
  EXPECT_EQ(At(f.stream->output, 24), 3u);
  EXPECT_EQ(At(f.stream->output, 32), 15u);
  EXPECT_EQ(At(f.stream->output, 40), 0x1122u);
  EXPECT_EQ(At(f.stream->output, 48), 3u);  // the count asked for

  f.stream->output.clear();
  ASSERT_TRUE(file->Close(ctx));
  ASSERT_EQ(f.stream->output.size(), 48u);
  EXPECT_EQ(At(f.stream->output, 32), 20u);
  EXPECT_EQ(At(f.stream->output, 40), 0x1122u);
  ASSERT_TRUE(f.client.Close());
  EXPECT_TRUE(f.stream->Closed());
}

TEST(Afc, DeviceStatusAndEndOfFile) {
  Fixture f;
  f.stream->AddInput(Status(8));
  const ql::Context ctx;
  auto open = f.client.Open(ctx, "missing", Mode::READ_ONLY);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(), "error opening file: afc error code: 8");
  EXPECT_EQ(ios::afc::ErrorCode(open.error()), 8u);

  // A file can be made from a bare handle without an open. It works through a pointer to the
  // client, so the client has to outlive it.
  ios::afc::File file(&f.client, 9);
  // A data reply without payload means the end of the file and is reported as an error, unlike the
  // empty buffer above, which succeeds with 0.
  f.stream->AddInput(Packet(2, {}, {}));
  uint8_t buf[4];
  auto end = file.Read(ctx, buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(ql::Is(end.error(), ql::ErrEndOfStream()));

  f.stream->AddInput(Status(10));
  auto denied = file.Write(ctx, std::vector<uint8_t>{1});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "error reading data: afc error code: 10");
}

TEST(Afc, RepliesThatAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    const char* want;  // start of the error text
  };
  // Promises 60 MiB but carries 10 bytes. 60 MiB is under the payload cap, which the 65 MiB case
  // exceeds, so this reply gets past the length check and fails when the stream runs out.
  std::vector<uint8_t> bigPayloadStart = Packet(2, {}, std::vector<uint8_t>(10, 1), 40, 40 + (60u << 20));
  // All replies go through Open, since the length, magic and status checks apply whatever
  // operation was asked for. Each reply breaks one rule, for example EntireLen 47 against ThisLen
  // 48.
  const Case cases[] = {
      {"ThisLen below 40", Packet(14, LE64(1), {}, 39), "error opening file: afc: bad packet lengths ThisLen 39"},
      {"EntireLen below ThisLen", Packet(14, LE64(1), {}, 48, 47), "error opening file: afc: bad packet lengths"},
      {"header payload above the cap", Packet(14, {}, {}, 40 + (2u << 20)), "error opening file: afc: header payload"},
      {"payload above the cap", Packet(2, {}, {}, 40, 40 + (65u << 20)), "error opening file: afc: payload of"},
      {"payload cut short", bigPayloadStart, "error opening file: error reading payload: unexpected EOF"},
      {"open reply too short", Packet(14, {1, 2, 3}, {}), "error opening file: open reply with a header payload of 3"},
      {"status too short", Packet(1, {0, 0}, {}), "error opening file: afc: status packet with a header payload of 2"},
      {"header cut short", std::vector<uint8_t>{'C', 'F', 'A'}, "error opening file: error reading header: unexpected EOF"},
      {"bad magic", [] { auto p = Packet(14, LE64(1), {}); p[0] = 'X'; return p; }(), "error opening file: afc: bad packet magic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.stream->AddInput(c.reply);
    auto open = f.client.Open(ql::Context(), "x", Mode::READ_ONLY);
    ASSERT_FALSE(open);
    // rfind at position 0 is a "starts with" test, so the numbers that may follow are not fixed
    // here.
    EXPECT_EQ(open.error().Message().rfind(c.want, 0), 0u) << open.error().Message();
  }
}

TEST(Afc, PacketNumbersCountFromOneAndWriteFailuresSayWhere) {
  Fixture f;
  f.stream->AddInput(Status(0));
  f.stream->AddInput(Status(0));
  ASSERT_TRUE(f.client.sendPacket(ios::afc::fileClose, LE64(1), {}));
  ASSERT_TRUE(f.client.sendPacket(ios::afc::fileClose, LE64(1), {}));
  EXPECT_EQ(At(f.stream->output, 24), 1u);
  // Each packet is 48 bytes, a header and one handle, so the second packet's number lies 24 bytes
  // after offset 48.
  EXPECT_EQ(At(f.stream->output, 48 + 24), 2u);

  // The limits sit on the borders between the three writes: nothing sent, the 40-byte header sent,
  // or the header and the 8-byte handle sent. The error has to name the part that failed.
  for (auto [after, want] : {std::pair<size_t, const char*>{0, "error writing data: error writing header: "},
                             {40, "error writing data: error writing header payload: "},
                             {48, "error writing data: error writing payload: "}}) {
    Fixture g;
    g.stream->failAfter = after;
    ios::afc::File file(&g.client, 1);
    auto st = file.Write(ql::Context(), std::vector<uint8_t>{1, 2});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind(want, 0), 0u) << st.error().Message();
  }
}

TEST(Afc, PathRequestsPacketsAndDeviceRefusals) {
  using Call = ql::Status (ios::afc::Client::*)(const ql::Context&, std::string_view);
  // Member pointers let one loop check three methods that differ only in operation number and
  // error prefix.
  struct Case {
    const char* name;
    Call call;
    uint64_t op;
    uint64_t refusal;  // the device's status code for the second call
    const char* errorText;
  };
  const Case cases[] = {
      {"MkDir", &ios::afc::Client::MkDir, 9, 16, "error making directory: afc error code: 16"},
      {"Remove", &ios::afc::Client::Remove, 8, 33, "error removing path: afc error code: 33"},
      {"RemoveAll", &ios::afc::Client::RemoveAll, 34, 8, "error removing path and contents: afc error code: 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.stream->AddInput(Status(0));
    f.stream->AddInput(Status(c.refusal));
    const ql::Context ctx;
    ASSERT_TRUE((f.client.*c.call)(ctx, "/d/é"));
    // Header, then the path and its zero as the header payload; no payload.
    std::vector<uint8_t> want{'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'};
    // "/d/é" is five bytes because é takes two in UTF-8; with the zero that makes 40 + 6 = 46.
    for (uint64_t v : {uint64_t(46), uint64_t(46), uint64_t(1), c.op}) {
      auto b = LE64(v);
      want.insert(want.end(), b.begin(), b.end());
    }
    for (char ch : std::string("/d/é")) want.push_back(uint8_t(ch));
    want.push_back(0);
    EXPECT_EQ(f.stream->output, want);
    EXPECT_EQ(f.stream->writeCalls, 2);

    auto refused = (f.client.*c.call)(ctx, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), c.errorText);
    // The output was not cleared, so the second packet starts at offset 46.
    EXPECT_EQ(At(f.stream->output, 46 + 24), 2u);

    // A zero inside the path would cut it short on the device: refused before anything is sent.
    f.stream->output.clear();
    // The explicit length keeps the zero in the view; built from the bare literal, it would end
    // after "d".
    auto cut = (f.client.*c.call)(ctx, std::string_view("d\0..", 4));
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().Message().find("afc: path holds a zero byte"), std::string::npos) << cut.error().Message();
    EXPECT_TRUE(f.stream->output.empty());
  }
  Fixture f;
  auto open = f.client.Open(ql::Context(), std::string_view("a\0b", 3), Mode::READ_ONLY);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(), "error opening file: afc: path holds a zero byte");
  EXPECT_TRUE(f.stream->output.empty());
}

TEST(Afc, RequestsOnAClosedOrMovedFromClientFailClearly) {
  Fixture closed;
  ASSERT_TRUE(closed.client.Close());
  ios::afc::Client moved{std::make_shared<FakeStream>()};
  // The connection now belongs to taker. The moved-from client is called on purpose below and must
  // answer like a closed one.
  ios::afc::Client taker = std::move(moved);
  const ql::Context ctx;
  for (ios::afc::Client* c : {&closed.client, &moved}) {
    auto open = c->Open(ctx, "/a", Mode::READ_ONLY);
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().Message(), "error opening file: afc: the client is closed");
    // Callers can recognise this case by the error's identity, without comparing texts.
    EXPECT_TRUE(ql::Is(open.error(), ql::ErrClosed()));
    auto mk = c->MkDir(ctx, "/d");
    ASSERT_FALSE(mk);
    EXPECT_EQ(mk.error().Message(), "error making directory: afc: the client is closed");
    // A file that still points at such a client must report the closed state too, under its own
    // read or write prefix.
    ios::afc::File file(c, 1);
    uint8_t buf[4];
    auto rd = file.Read(ctx, buf);
    ASSERT_FALSE(rd);
    EXPECT_EQ(rd.error().Message(), "error reading data: afc: the client is closed");
    auto wr = file.Write(ctx, std::vector<uint8_t>{1});
    ASSERT_FALSE(wr);
    EXPECT_EQ(wr.error().Message(), "error writing data: afc: the client is closed");
  }
  EXPECT_TRUE(closed.stream->output.empty());
}

}  // namespace
