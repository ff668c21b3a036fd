// The lockdown framing: 4-byte big-endian length, then a property list.
#include <gtest/gtest.h>

#include "ios/lockdown_messages.h"
#include "ios/plist_codec.h"
#include "platform/base/log.h"
#include "platform/plist/plist.h"
#include "tests/ios/core/fake_stream.h"

namespace {

using ios::PlistCodec;
using ios::PlistCodecReadWriter;
using ios_test::FakeStream;
namespace plist = ql::plist;

// The tests drive PlistCodec and PlistCodecReadWriter over a FakeStream and check exact bytes and
// exact error texts. BE32 and StreamWith build the input by hand, so the announced length is free
// to differ from the body that follows. Reading is tried through both classes because they word
// the same failure differently. For writing, the frame that Encode returns is the expected output
// of Write, and its own layout is pinned once against literal XML.
std::vector<uint8_t> BE32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// The announced length goes in as given and is not compared with body. With 100 and a body of 40
// characters the stream holds 44 bytes and then reports end of stream, which is how the short-read
// tests are made.
std::shared_ptr<FakeStream> StreamWith(uint32_t announced, std::string_view body) {
  auto s = std::make_shared<FakeStream>(BE32(announced));
  s->AddInput(body);
  return s;
}

TEST(PlistCodec, EncodeIsLengthThenCompactXml) {
  ios::stopSessionRequest request;
  request.SessionID = "S1";
  auto frame = PlistCodec().Encode(request);
  ASSERT_TRUE(frame);
  // The whole document is pinned, including key order. The newlines after the two header lines are
  // the only whitespace between elements; an indenting writer would fail here.
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict><key>Label</key><string>tetherkit.control</string>"
      "<key>Request</key><string>StopSession</string><key>SessionID</key><string>S1</string></dict></plist>";
  // The length counts the XML alone, not its own four bytes.
  auto want = BE32(uint32_t(xml.size()));
  want.insert(want.end(), xml.begin(), xml.end());
  EXPECT_EQ(*frame, want);
}

TEST(PlistCodec, EncodeLogsTheMessageTypeAtTrace) {
  // The log level outlives the test, so the old one is kept and put back before the first ASSERT,
  // which could otherwise leave the function with trace still on.
  auto level = ql::log::GetLevel();
  ql::log::SetLevel(ql::log::Level::kTrace);
  ql::log::Capture capture(ql::log::Sink::kStderr);
  (void)PlistCodec().Encode(ios::startServiceRequest{});
  ql::log::SetLevel(level);
  auto writes = capture.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_NE(writes[0].find("Lockdown send ios::startServiceRequest"), std::string::npos) << writes[0];
}

TEST(PlistCodec, DecodeFrames) {
  {
    // A length of zero is a valid frame with an empty body. The stream is at its end by then, so a
    // codec that still tried to read a body would get EOF here.
    auto s = StreamWith(0, "");
    auto body = PlistCodec().Decode(ql::Background(), s.get());
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->empty());
  }
  {
    auto s = StreamWith(5, "hello and more");
    // Two bytes per read split the length over two reads and "hello" over at least three, so a
    // codec that trusts a single Read fails. Decode must also stop after five bytes although " and
    // more" is waiting.
    s->readPiece = 2;
    auto body = PlistCodec().Decode(ql::Background(), s.get());
    ASSERT_TRUE(body);
    EXPECT_EQ(std::string(body->begin(), body->end()), "hello");
  }
  {
    auto body = PlistCodec().Decode(ql::Background(), nullptr);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().Message(), "Reader was nil");
  }
  {
    auto s = std::make_shared<FakeStream>();
    auto body = PlistCodec().Decode(ql::Background(), s.get());
    ASSERT_FALSE(body);
    EXPECT_TRUE(ql::Is(body.error(), ql::ErrEndOfStream()));
    EXPECT_EQ(body.error().Message(), "EOF");  // the length's failure comes back unchanged
  }
}

TEST(PlistCodec, ShortBodyGivesBothMessages) {
  const std::string forty(40, 'x');
  {
    // The message carries the received count, the wanted count and the cause, and the error still
    // matches ErrEndOfStream for callers that test with ql::Is.
    auto s = StreamWith(100, forty);
    auto body = PlistCodec().Decode(ql::Background(), s.get());
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().Message(), "lockdown Payload had incorrect size: 40 expected: 100 original error: EOF");
    EXPECT_TRUE(ql::Is(body.error(), ql::ErrEndOfStream()));
  }
  {
    // The first stream has been read to its end, so the second reader needs a fresh one with the
    // same input.
    auto s = StreamWith(100, forty);
    PlistCodecReadWriter rw(s, s);
    plist::Value target;
    auto st = rw.Read(ql::Background(), target);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "Read: wrong payload length. 40 bytes were read instead of 100");
    EXPECT_TRUE(ql::Is(st.error(), ql::ErrEndOfStream()));
  }
}

TEST(PlistCodec, AnnouncedLengthIsCapped) {
  // A lying length below the cap is read as bytes arrive and ends as a short read; one above it
  // is refused outright.
  {
    // The limit itself is still accepted: 67108864 is 64 * 1024 * 1024, and the failure is the
    // short read after the 4 bytes of "tiny", not a refusal.
    auto s = StreamWith(ios::kMaxFrameLength, "tiny");
    auto body = PlistCodec().Decode(ql::Background(), s.get());
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().Message(),
              "lockdown Payload had incorrect size: 4 expected: 67108864 original error: EOF");
  }
  {
    auto s = StreamWith(ios::kMaxFrameLength + 1, "tiny");
    auto body = PlistCodec().Decode(ql::Background(), s.get());
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().Message(), "lockdown Payload length 67108865 exceeds the limit of 67108864 bytes");
    // The largest 32-bit value must be treated and printed as unsigned; taken as a signed number
    // it would be -1 and pass under the limit.
    auto s2 = StreamWith(0xFFFFFFFFu, "tiny");
    PlistCodecReadWriter rw(s2, s2);
    plist::Value target;
    auto st = rw.Read(ql::Background(), target);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "Read: message length 4294967295 exceeds the limit of 67108864 bytes");
  }
}

TEST(PlistCodecReadWriter, ReadDecodesBothFormsIntoTargets) {
  plist::Dict reply{{"Request", "StartService"}, {"Port", 50123u}, {"EnableServiceSSL", true}};
  for (bool binary : {false, true}) {
    // Both branches have to give plist::Bytes, hence the lambda that copies the XML text into one.
    // The reader is not told which form it gets.
    auto bytes = binary ? plist::EncodeBinary(plist::Value(reply))
                        : [&] { auto x = plist::EncodeXML(plist::Value(reply)); return plist::Bytes(x.begin(), x.end()); }();
    auto s = StreamWith(uint32_t(bytes.size()), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    PlistCodecReadWriter rw(s, s);
    ios::StartServiceResponse r;
    ASSERT_TRUE(rw.Read(ql::Background(), r));
    EXPECT_EQ(r.Port, 50123);
    EXPECT_TRUE(r.EnableServiceSSL);
    EXPECT_EQ(r.Request, "StartService");
  }
  {
    // Seven is the true length of "garbage", so the framing succeeds and the error comes from the
    // property list decoder. The comparison covers the first 35 characters and leaves the
    // decoder's own detail open.
    auto s = StreamWith(7, "garbage");
    PlistCodecReadWriter rw(s, s);
    plist::Value target;
    auto st = rw.Read(ql::Background(), target);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().substr(0, 35), "Read: failed to decode plist: plist");
  }
  {
    // Two of the four length bytes arrive, which gives "unexpected EOF", whereas a stream with no
    // bytes gives plain "EOF". Both match ErrEndOfStream.
    auto s = std::make_shared<FakeStream>(std::vector<uint8_t>{0, 0});
    PlistCodecReadWriter rw(s, s);
    plist::Value target;
    auto st = rw.Read(ql::Background(), target);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "Read: failed to read message length: unexpected EOF");
    EXPECT_TRUE(ql::Is(st.error(), ql::ErrEndOfStream()));
  }
}

TEST(PlistCodecReadWriter, WriteSendsEveryByte) {
  ios::valueRequest request;
  request.Key = "ProductVersion";
  auto frame = PlistCodec().Encode(request);
  ASSERT_TRUE(frame);
  {
    // A stream that takes three bytes per write still gets the whole frame, in order.
    auto s = std::make_shared<FakeStream>();
    s->writePiece = 3;
    PlistCodecReadWriter rw(s, s);
    ASSERT_TRUE(rw.Write(ql::Background(), request));
    EXPECT_EQ(s->output, *frame);
    // Ten writes of three bytes carry just 30 bytes, less than the XML header, so a complete frame
    // must take more.
    EXPECT_GT(s->writeCalls, 10);
  }
  {
    auto s = std::make_shared<FakeStream>();
    // The first write gets two bytes out and the next one fails, so the break falls inside the
    // four-byte length and the message says so.
    s->failAfter = 2;
    PlistCodecReadWriter rw(s, s);
    auto st = rw.Write(ql::Background(), request);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "Write: failed to write message length: write: broken pipe");
  }
  {
    auto s = std::make_shared<FakeStream>();
    // Thirty bytes are the length and 26 bytes of XML. A break in the body comes back without the
    // prefix used for the length.
    s->failAfter = 30;
    PlistCodecReadWriter rw(s, s);
    auto st = rw.Write(ql::Background(), request);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "write: broken pipe");
  }
}

TEST(PlistCodec, RequestsLeaveOutEmptyFields) {
  // Encoding and decoding again shows the keys as they are sent, in document order; the vectors
  // below compare that order too.
  auto keys = [](const auto& msg) {
    auto v = plist::Decode(std::span<const uint8_t>(ios::ToPlistBytes(msg)));
    std::vector<std::string> out;
    for (const auto& [k, val] : *v->AsDict()) out.push_back(k);
    return out;
  };
  EXPECT_EQ(keys(ios::valueRequest{}), (std::vector<std::string>{"Label", "Request"}));
  ios::valueRequest full;
  full.Key = "K";
  full.Domain = "D";
  full.Value = plist::Value(1);
  EXPECT_EQ(keys(full), (std::vector<std::string>{"Label", "Key", "Request", "Domain", "Value"}));
  // Unlike the optional fields of valueRequest, HostID and SystemBUID are sent even when they are
  // empty.
  EXPECT_EQ(keys(ios::startSessionRequest{}),
            (std::vector<std::string>{"Label", "ProtocolVersion", "Request", "HostID", "SystemBUID"}));
}

}  // namespace
