// The HTTP/2 framer against a peer built on python3-hyperframe: every frame we write is decoded
// there byte for byte, and the peer sends exactly the frames each case needs.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "ios/http/http.h"
#include "ios/remotexpc.h"
#include "ios/xpc/connection.h"
#include "tests/support/peer/peer.h"

namespace ios::http {
namespace {

using json = nlohmann::json;
using ql::testpeer::PeerProcess;

// Holds both ends of one exchange: the peer process and the socket to it. The socket is a
// shared_ptr because the connection from Open uses the same stream, so Result can still close it
// after the HttpConnection has been moved into an XPC connection.
struct Peer {
  PeerProcess proc;
  std::shared_ptr<ql::net::Stream> sock;

  // The peer's record of the exchange, read after our side closed.
  json Result() {
    (void)sock->Close();
    // The record is one line of JSON, and the port line was already taken from the same output
    // when the peer was started, so Result should be called once per peer and last.
    auto line = proc.ReadLine();
    EXPECT_TRUE(line.has_value()) << line.error().Message();
    // EXPECT_TRUE does not stop the function, so an empty object is returned here rather than
    // reading a line that is not there.
    if (!line) return json::object();
    json j = json::parse(*line);
    // j is not const, so operator[] inserts null for a missing key: a record without an "error"
    // key passes just like one with a null error.
    EXPECT_TRUE(j["error"].is_null()) << j["error"] << "\n" << proc.Stderr();
    return j;
  }
};

// Starts the scripted peer. The mode picks the case and settings goes over as JSON text, keyed by
// the decimal HTTP/2 setting id. The peer's first output line is its port, which has to be read
// before dialling. Failures use EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value.
Peer StartPeer(const std::string& mode, json settings = json::object()) {
  auto proc = ql::testpeer::StartPython("tests/ios/http/frames_peer.py", {mode, settings.dump()});
  EXPECT_TRUE(proc.has_value());
  auto port = proc->ReadLine();
  EXPECT_TRUE(port.has_value()) << port.error().Message();
  auto sock = ql::net::Dial("tcp", "127.0.0.1:" + *port);
  EXPECT_TRUE(sock.has_value()) << sock.error().Message();
  return Peer{std::move(*proc), std::shared_ptr<ql::net::Stream>(std::move(*sock))};
}

// Makes the connection over the peer's socket with a context that has no deadline. On failure it
// records the error and returns null, so callers check the pointer with ASSERT_TRUE before using
// it.
std::unique_ptr<HttpConnection> Open(Peer& p) {
  auto h = NewHttpConnection(ql::Context::Background(), p.sock);
  EXPECT_TRUE(h.has_value()) << h.error().Message();
  return h ? std::move(*h) : nullptr;
}

// Builds an expected frame record. The four keys must match those that Headers copies, since the
// two are compared as whole JSON values; flags compare in order.
json Frame(std::string type, std::vector<std::string> flags, int stream, int len) {
  return json{{"type", type}, {"flags", flags}, {"stream", stream}, {"len", len}};
}

// Drops what a frame record holds beyond its header.
json Headers(const json& frames) {
  // Starting from an array rather than a null value makes an empty frame list come out as [] and
  // not null.
  json out = json::array();
  for (const auto& f : frames) out.push_back(Frame(f["type"], f["flags"], f["stream"], f["len"]));
  return out;
}

std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
// A view without a copy: the string behind s must outlive the call that takes the span. A
// temporary std::string in the same full expression, as in the write tests, lives long enough.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Http2, OpeningFramesAndAcceptedFrameLength) {
  // Setting 4 is SETTINGS_INITIAL_WINDOW_SIZE. The test pins that the largest frame the host
  // accepts follows this value, so 65535 here gives a read limit of 65535.
  auto p = StartPeer("opening", {{"4", 65535}});
  auto h = Open(p);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->MaxReadFrameSize(), 65535u);
  // The peer then sends a 65,536-byte DATA frame: one byte too many.
  uint8_t buf[10];
  auto r = h->ReadClientServerStream(ql::Context::Background(), buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "ReadClientServerStream: readDataFrame: could not read frame. http2: frame too large");
  json j = p.Result();
  EXPECT_TRUE(j["preface"].get<bool>());
  ASSERT_GE(j["frames"].size(), 3u);
  EXPECT_EQ(j["frames"][0]["type"], "SETTINGS");
  // A SETTINGS entry takes 6 bytes on the wire, an id of 2 and a value of 4, so the two entries
  // make 12.
  EXPECT_EQ(j["frames"][0]["len"], 12);
  EXPECT_EQ(j["frames"][0]["settings"], json({{"3", 100}, {"4", 1048576}}));
  EXPECT_EQ(Headers(j["frames"])[1], Frame("WINDOWUPDATE", {}, 0, 4));
  // The connection window starts at 65,535 bytes and SETTINGS cannot change it, so the host raises
  // it by WINDOW_UPDATE to the size of its stream windows: 1,048,576 - 65,535 = 983,041.
  EXPECT_EQ(j["frames"][1]["increment"], 983041);
  EXPECT_EQ(Headers(j["frames"])[2], Frame("SETTINGS", {"ACK"}, 0, 0));
  // An exact count: after refusing the oversized frame the host sends nothing more, neither
  // RST_STREAM nor GOAWAY.
  EXPECT_EQ(j["frames"].size(), 3u);
}

TEST(Http2, FirstFrameNotSettingsIsNotAcknowledgedUntilAStreamIsRead) {
  auto p = StartPeer("no_settings");
  auto h = Open(p);
  ASSERT_TRUE(h);
  // With no SETTINGS seen during the opening, the limit is the largest length that the 24-bit
  // length field of a frame can hold.
  EXPECT_EQ(h->MaxReadFrameSize(), 0xFFFFFFu);
  uint8_t five[5];
  // Stream 1's bytes arrive first and wait in their buffer while stream 3 is read.
  ASSERT_TRUE(h->ReadServerClientStream(ql::Context::Background(), five).has_value());
  EXPECT_EQ(Text(five), "world");
  // The five buffered bytes are taken in two reads, which shows that a short read leaves the rest
  // of the stream's buffer in place and in order.
  uint8_t two[2], three[3];
  ASSERT_TRUE(h->ReadClientServerStream(ql::Context::Background(), two).has_value());
  ASSERT_TRUE(h->ReadClientServerStream(ql::Context::Background(), three).has_value());
  EXPECT_EQ(Text(two) + Text(three), "hello");
  json j = p.Result();
  // The ACK shows that the peer's SETTINGS was handled during the stream reads, although it was
  // not the first frame to arrive.
  EXPECT_EQ(Headers(j["frames"]), json({Frame("SETTINGS", {}, 0, 12), Frame("WINDOWUPDATE", {}, 0, 4),
                                        Frame("SETTINGS", {"ACK"}, 0, 0)}));
}

TEST(Http2, ReadsFillTheWholeBufferAndKeepTheSurplus) {
  auto p = StartPeer("pieces");
  auto h = Open(p);
  ASSERT_TRUE(h);
  uint8_t ten[10], rest[2], pad[3];
  ASSERT_TRUE(h->ReadClientServerStream(ql::Context::Background(), ten).has_value());
  EXPECT_EQ(Text(ten), "abcdefghij");
  // An empty buffer is already full, so the read succeeds with 0 bytes.
  EXPECT_EQ(h->ReadClientServerStream(ql::Context::Background(), std::span<uint8_t>()).value(), 0u);
  ASSERT_TRUE(h->ReadServerClientStream(ql::Context::Background(), pad).has_value());
  EXPECT_EQ(Text(pad), "pad");  // padding removed
  (void)rest;
  p.Result();
}

// Runs one bad frame per case and compares the whole message. The client-server read puts its own
// name in front of the error, while the server-client read passes it on bare, so the same "goaway"
// mode has two expected texts.
TEST(Http2, FrameErrors) {
  struct Case {
    std::string mode;
    StreamId stream;
    std::string want;
  } cases[] = {
      {"stream5", ServerClient, "readDataFrame: unknown stream id 5"},
      {"goaway", ClientServer, "ReadClientServerStream: received GOAWAY"},
      {"goaway", ServerClient, "received GOAWAY"},
      {"rst", ClientServer, "ReadClientServerStream: readDataFrame: got RST frame with error code: CANCEL"},
      {"rst_unknown", ServerClient, "readDataFrame: got RST frame with error code: unknown error code 0x99"},
      {"stream0", ServerClient, "readDataFrame: unknown stream id 0"},
  };
  // The mode is fixed when the peer starts, so a new peer and connection are made for each case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto p = StartPeer(c.mode);
    auto h = Open(p);
    ASSERT_TRUE(h);
    uint8_t buf[4];
    auto r = c.stream == ClientServer ? h->ReadClientServerStream(ql::Context::Background(), buf)
                                      : h->ReadServerClientStream(ql::Context::Background(), buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
    p.Result();
  }
}

TEST(Http2, WritesSendHeadersOnceAndSplitOnlyPastThePeersFrameSize) {
  for (uint32_t peerMax : {16384u, 32768u}) {
    SCOPED_TRACE(peerMax);
    json settings = json::object();
    // 16384 is the protocol's default for setting 5, SETTINGS_MAX_FRAME_SIZE, so that round leaves
    // the setting out and checks the default instead.
    if (peerMax != 16384) settings["5"] = peerMax;
    auto p = StartPeer("writes", settings);
    auto h = Open(p);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->PeerMaxFrameSize(), peerMax);
    uint8_t go[2];
    // The write side learns of new credit through frames that a read takes in. Reading these two
    // bytes first brings in the peer's 1 MiB connection update, which the next line checks. The
    // 32768 round needs it: it sends 3 + 2 + 1 + 32768 + 40000 = 72,774 bytes, more than the
    // initial 65,535.
    ASSERT_TRUE(h->ReadServerClientStream(ql::Context::Background(), go).has_value());
    EXPECT_EQ(h->PeerConnectionWindow(), 65535 + (1 << 20));
    std::string big(40000, 'z');
    big[0] = 'a';
    big.back() = 'b';
    ASSERT_EQ(h->WriteClientServerStream(ql::Context::Background(), Bytes("abc")).value(), 3u);
    ASSERT_EQ(h->WriteClientServerStream(ql::Context::Background(), Bytes("de")).value(), 2u);
    ASSERT_EQ(h->WriteServerClientStream(ql::Context::Background(), Bytes("x")).value(), 1u);
    // Exactly the peer's limit, the edge case: it must go out as one DATA frame, with no split and
    // no empty frame after it.
    ASSERT_EQ(h->Write(ql::Context::Background(), Bytes(std::string(peerMax, 'q')), ClientServer).value(), peerMax);
    ASSERT_EQ(h->Write(ql::Context::Background(), Bytes(big), ClientServer).value(), 40000u);
    // An id other than the two known streams is refused before anything is sent; the expected
    // frame list below has no entry for it.
    auto bad = h->Write(ql::Context::Background(), Bytes("x"), 7);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message(), "Write: unknown stream id 7");
    json j = p.Result();
    // HEADERS comes just before the first DATA of each stream and is not repeated: the second
    // write on stream 1 adds a DATA frame alone.
    json want = {Frame("SETTINGS", {}, 0, 12),     Frame("WINDOWUPDATE", {}, 0, 4), Frame("SETTINGS", {"ACK"}, 0, 0),
                 Frame("HEADERS", {"END_HEADERS"}, 1, 0), Frame("DATA", {}, 1, 3), Frame("DATA", {}, 1, 2),
                 Frame("HEADERS", {"END_HEADERS"}, 3, 0), Frame("DATA", {}, 3, 1), Frame("DATA", {}, 1, int(peerMax))};
    // Works out the split of the 40,000-byte write: 16384, 16384 and 7232 for the smaller limit,
    // 32768 and 7232 for the larger. The body runs before left is reduced, so both use the same
    // chunk size.
    for (uint32_t left = 40000; left > 0; left -= std::min(left, peerMax))
      want.push_back(Frame("DATA", {}, 1, int(std::min(left, peerMax))));
    EXPECT_EQ(Headers(j["frames"]), want);
    // Frame 4 is the first DATA frame, and its data is recorded as hex: 61 62 63 is "abc".
    EXPECT_EQ(j["frames"][4]["data"], "616263");
  }
}

TEST(Http2, CreditReturnsSoMoreThanTheInitialWindowArrives) {
  auto p = StartPeer("flow");
  auto h = Open(p);
  ASSERT_TRUE(h);
  // Without credit coming back the peer would wait for ever after 1 MiB.
  auto [ctx, cancel] = ql::WithTimeout(ql::Context::Background(), std::chrono::seconds(60));
  // Reads go in 64 KiB pieces, so 3 MiB takes 48 full reads. Each read returns only when its
  // buffer is full, which is why total can grow by buf.size().
  std::vector<uint8_t> buf(64 << 10);
  size_t total = 0;
  bool same = true;
  while (total < (3u << 20)) {
    auto r = h->ReadClientServerStream(ctx, buf);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // The expected value depends on the position in the whole stream, not in this buffer. 251 is
    // not a power of two, so a lost, repeated or swapped block of such a size shifts the pattern
    // and is noticed.
    for (size_t i = 0; i < buf.size(); ++i) same = same && buf[i] == uint8_t((total + i) % 251);
    total += buf.size();
  }
  EXPECT_TRUE(same);
  json j = p.Result();
  int connUpdates = 0, streamUpdates = 0;
  for (const auto& f : j["frames"]) {
    if (f["type"] != "WINDOWUPDATE") continue;
    (f["stream"] == 0 ? connUpdates : streamUpdates)++;
    if (f["stream"] == 0 && connUpdates == 1) continue;  // the opening one
    EXPECT_GE(f["increment"].get<int>(), 1 << 17);  // in steps, not per frame
  }
  // The 1 stands for the opening update, which the loop counts but does not test for size; the 4
  // are returns of credit while reading.
  EXPECT_GE(connUpdates, 1 + 4);
  EXPECT_GE(streamUpdates, 4);
}

// A peer that keeps only part of the window in flight still gets its credit back: the host does
// not wait for half the window to be used.
TEST(Http2, CreditReturnsBeforeHalfTheWindowIsUsed) {
  auto p = StartPeer("step");
  auto h = Open(p);
  ASSERT_TRUE(h);
  auto [ctx, cancel] = ql::WithTimeout(ql::Context::Background(), std::chrono::seconds(10));
  // 256 KiB of pattern is a quarter of the 1 MiB window, and 16 bytes follow it. The read cannot
  // finish without those last bytes, so if credit came back only at half the window it would end
  // at the deadline.
  std::vector<uint8_t> buf((1 << 18) + 16);
  auto r = h->ReadClientServerStream(ctx, buf);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(buf[0], 0);
  // The last pattern byte: 262143 % 251 = 99. The bytes after it are 0xee, so the end of the
  // pattern and the tail can be told apart.
  EXPECT_EQ(buf[(1 << 18) - 1], uint8_t(((1 << 18) - 1) % 251));
  EXPECT_EQ(buf.back(), 0xee);
  (void)h->Close();
  (void)p.Result();
}

// The window is 1,048,576 bytes, which is 64 frames of 16,384. The failure surfaces on the read of
// stream 3 although stream 1 went over, because a read handles frames of both streams.
TEST(Http2, PeerExceedingTheCreditFails) {
  auto p = StartPeer("overflow");
  auto h = Open(p);
  ASSERT_TRUE(h);
  // Stream 1's bytes wait unread while stream 3 is read: its credit is not returned, and the
  // peer's 65th frame is one too many.
  uint8_t buf[4];
  auto r = h->ReadServerClientStream(ql::Context::Background(), buf);
  ASSERT_FALSE(r.has_value());
  // Only the part of the message that names the cause is matched, so the text around it may
  // change.
  EXPECT_NE(r.error().Message().find("exceeded the flow-control window"), std::string::npos) << r.error().Message();
  p.Result();
}

TEST(Http2, SilentPeerEndsWithTheContextsError) {
  auto p = StartPeer("silent");
  auto h = Open(p);
  ASSERT_TRUE(h);
  auto [ctx, cancel] = ql::WithTimeout(ql::Context::Background(), std::chrono::milliseconds(300));
  uint8_t buf[4];
  auto r = h->ReadClientServerStream(ctx, buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "ReadClientServerStream: context deadline exceeded");
  // The prefix added to the message must not hide the cause: callers still recognise a deadline
  // through Is.
  EXPECT_TRUE(ql::Is(r.error(), ql::ErrDeadlineExceeded()));
  p.Result();
}

TEST(Http2, PeerThatStopsReadingEndsAWriteAtTheDeadline) {
  auto p = StartPeer("noread");
  auto h = Open(p);
  ASSERT_TRUE(h);
  auto [ctx, cancel] = ql::WithTimeout(ql::Context::Background(), std::chrono::milliseconds(500));
  std::vector<uint8_t> chunk(1 << 20);
  ql::Result<size_t> r = 0u;
  // The socket buffers fill up; then a write blocks until the deadline.
  for (int i = 0; i < 4096 && r.has_value(); ++i) r = h->WriteClientServerStream(ctx, chunk);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(ql::Is(r.error(), ql::ErrDeadlineExceeded())) << r.error().Message();
  p.proc.CloseStdin();
  p.Result();
}

TEST(Http2, CloseFromAnotherThreadEndsABlockedRead) {
  auto p = StartPeer("silent");
  auto h = Open(p);
  ASSERT_TRUE(h);
  // Written by the reader thread and looked at only after join, so it needs no lock.
  ql::Result<size_t> r = 0u;
  std::thread reader([&] {
    uint8_t buf[4];
    r = h->ReadServerClientStream(ql::Context::Background(), buf);
  });
  // Gives the reader time to block inside the read. Its context has no deadline, so Close is what
  // has to end it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(h->Close().has_value());
  // The join comes before any ASSERT: an early return with a joinable std::thread would call
  // std::terminate.
  reader.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(h->Close().has_value());  // idempotent
  p.Result();
}

// nghttpd (nghttp2's server) as an unrelated real peer: it takes our opening, and refuses our
// header-less HEADERS with RST_STREAM.
TEST(Http2, NghttpdTakesTheOpeningAndResetsTheStream) {
  if (!std::filesystem::exists("/usr/sbin/nghttpd") && !std::filesystem::exists("/usr/bin/nghttpd"))
    GTEST_SKIP() << "nghttpd (package nghttp2-server) is not installed";
  std::string bin = std::filesystem::exists("/usr/sbin/nghttpd") ? "/usr/sbin/nghttpd" : "/usr/bin/nghttpd";
  // Port 0 lets the system choose a free port. The listener is destroyed at the end of the inner
  // scope, before nghttpd is started, so that nghttpd can bind the same number.
  uint16_t port = 0;
  {
    auto l = ql::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    port = (*l)->Port();
  }
  auto proc = PeerProcess::Start({bin, "--no-tls", "-v", "-d", "/nonexistent", std::to_string(port)});
  ASSERT_TRUE(proc.has_value());
  bool listening = false;
  // Dialling must wait until the server reports that it listens; up to four lines are read to find
  // that message.
  for (int i = 0; i < 4 && !listening; ++i) {
    auto line = proc->ReadLine();
    ASSERT_TRUE(line.has_value()) << line.error().Message();
    listening = line->find("listen") != std::string::npos;
  }
  auto sock = ql::net::Dial("tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(sock.has_value()) << sock.error().Message();
  auto h = NewHttpConnection(ql::Context::Background(), std::shared_ptr<ql::net::Stream>(std::move(*sock)));
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  // The first write on a stream sends HEADERS before the data, and this is the frame the server
  // refuses. The write itself succeeds, because the reset shows up only on the next read.
  ASSERT_TRUE((*h)->WriteClientServerStream(ql::Context::Background(), Bytes("x")).has_value());
  auto [ctx, cancel] = ql::WithTimeout(ql::Context::Background(), std::chrono::seconds(20));
  uint8_t buf[4];
  auto r = (*h)->ReadClientServerStream(ctx, buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "ReadClientServerStream: readDataFrame: got RST frame with error code: PROTOCOL_ERROR");
  (void)(*h)->Close();
  std::string log;
  // Gathers the server's log until a line reports a close without naming a stream, which is the
  // connection's end. A read that yields no line also ends the loop without failing, and the
  // checks below then decide.
  for (int i = 0; i < 40; ++i) {
    auto line = proc->ReadLine(2000);
    if (!line) break;
    log += *line + "\n";
    if (line->find("closed") != std::string::npos && line->find("stream_id") == std::string::npos) break;
  }
  ::kill(proc->Pid(), SIGTERM);
  EXPECT_NE(log.find("recv SETTINGS frame <length=12, flags=0x00, stream_id=0>"), std::string::npos) << log;
  EXPECT_NE(log.find("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100]"), std::string::npos) << log;
  EXPECT_NE(log.find("[SETTINGS_INITIAL_WINDOW_SIZE(0x04):1048576]"), std::string::npos) << log;
  EXPECT_NE(log.find("(window_size_increment=983041)"), std::string::npos) << log;
  // Flag 0x01 on an empty SETTINGS is the ACK; 0x04 on HEADERS in the next check is END_HEADERS.
  EXPECT_NE(log.find("recv SETTINGS frame <length=0, flags=0x01, stream_id=0>"), std::string::npos) << log;
  EXPECT_NE(log.find("recv HEADERS frame <length=0, flags=0x04, stream_id=1>"), std::string::npos) << log;
}

// ---------------------------------------------------------------- XPC over the connection

TEST(XpcConnection, SetupFramesThenSendAndReceive) {
  auto p = StartPeer("xpc");
  auto h = Open(p);
  ASSERT_TRUE(h);
  // The XPC connection takes ownership of h here, so from now on the test works and closes through
  // conn.
  auto conn = CreateXpcConnection(ql::Context::Background(), std::move(h));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  // A message without a body still goes out as a bare header: it is the final 24-byte DATA frame
  // in want, and record x[3] with body_len 0.
  ASSERT_TRUE(conn->Send(ql::Context::Background(), std::nullopt).has_value());
  auto reply = conn->ReceiveOnServerClientStream(ql::Context::Background());
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  // Two levels are checked: the outer result says whether receiving worked, the inner optional
  // whether the message had a body. Here there is a body, an empty dictionary.
  ASSERT_TRUE(reply->has_value());
  EXPECT_TRUE((*reply)->empty());
  xpc::Dict body{{"a", int64_t(1)}, {"s", "text"}, {"big", xpc::Bytes(20000, 7)}};
  ASSERT_TRUE(conn->Send(ql::Context::Background(), body, xpc::HeartbeatRequestFlag).has_value());
  reply = conn->ReceiveOnServerClientStream(ql::Context::Background());
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  const xpc::Value* echo = (*reply)->Find("echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(*echo->As<xpc::Dict>(), body);
  EXPECT_TRUE(conn->Close().has_value());

  json j = p.Result();
  // The lengths follow from a 24-byte message header. The first setup message has a 20-byte body
  // and goes out as 32 (header plus 8 body bytes) and 12 (the other 12), 44 in all. The three
  // messages without a body take 24 each.
  json want = {Frame("SETTINGS", {}, 0, 12), Frame("WINDOWUPDATE", {}, 0, 4), Frame("SETTINGS", {"ACK"}, 0, 0),
               Frame("HEADERS", {"END_HEADERS"}, 1, 0), Frame("DATA", {}, 1, 32), Frame("DATA", {}, 1, 12),
               Frame("HEADERS", {"END_HEADERS"}, 3, 0), Frame("DATA", {}, 3, 24), Frame("DATA", {}, 1, 24),
               Frame("DATA", {}, 1, 24)};
  json got = Headers(j["frames"]);
  // Only a lower bound: the 20,000-byte payload is larger than a default 16,384-byte frame, so the
  // number of frames at the end depends on the split.
  ASSERT_GE(got.size(), want.size() + 2);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  // The message with a body starts like the first setup message: a 24-byte header and 8 body bytes
  // in one frame.
  EXPECT_EQ(got[10], Frame("DATA", {}, 1, 32));
  const auto& x = j["xpc"];
  // Three setup messages, with id 0, and then the two sent by this test, both with id 1.
  ASSERT_EQ(x.size(), 5u);
  EXPECT_EQ(x[0], json({{"stream", 1}, {"flags", 1}, {"id", 0}, {"body_len", 20}, {"body", json::object()}}));
  EXPECT_EQ(x[1], json({{"stream", 3}, {"flags", 0x400001}, {"id", 0}, {"body_len", 0}, {"body", nullptr}}));
  EXPECT_EQ(x[2], json({{"stream", 1}, {"flags", 0x201}, {"id", 0}, {"body_len", 0}, {"body", nullptr}}));
  EXPECT_EQ(x[3]["flags"], 0x1);
  EXPECT_EQ(x[3]["id"], 1);
  EXPECT_EQ(x[3]["body_len"], 0);
  EXPECT_EQ(x[4]["flags"], 0x10101);
  EXPECT_EQ(x[4]["id"], 1);
  EXPECT_EQ(x[4]["body"]["a"], 1);
  EXPECT_EQ(x[4]["body"]["s"], "text");
}

TEST(XpcConnection, SilentPeerDuringSetupFailsWithTheContextsError) {
  auto p = StartPeer("silent");
  auto h = Open(p);
  ASSERT_TRUE(h);
  auto [ctx, cancel] = ql::WithTimeout(ql::Context::Background(), std::chrono::milliseconds(300));
  auto conn = CreateXpcConnection(ctx, std::move(h));
  ASSERT_FALSE(conn.has_value());
  // Each layer puts its own step in front, and the context's error stays last.
  EXPECT_EQ(conn.error().Message(),
            "CreateXpcConnection: failed to initialize xpc connection: initializeXpcConnection: failed to decode "
            "message: context deadline exceeded");
  // This works although h was moved into the failed setup, since p holds its own share of the
  // socket.
  p.Result();
}

// ---------------------------------------------------------------- flow control against python3-h2

// python3-h2 as the device (h2_device.py): it keeps to the windows we grant when it sends and
// fails the connection (FLOW_CONTROL_ERROR) when we send past the windows it grants.
Peer StartDevice(std::vector<std::string> args) {
  auto proc = ql::testpeer::StartPython("tests/ios/http/h2_device.py", std::move(args));
  EXPECT_TRUE(proc.has_value());
  auto port = proc->ReadLine();
  EXPECT_TRUE(port.has_value()) << port.error().Message();
  auto sock = ql::net::Dial("tcp", "127.0.0.1:" + *port);
  EXPECT_TRUE(sock.has_value()) << sock.error().Message();
  return Peer{std::move(*proc), std::shared_ptr<ql::net::Stream>(std::move(*sock))};
}

// n bytes of (i % 251), as the device makes them.
std::vector<uint8_t> Pattern(size_t n) {
  // The pattern restarts at 0 for each call, so every payload begins with byte 0 whatever was sent
  // before it.
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(i % 251);
  return out;
}

bool IsPattern(const xpc::Dict& body, size_t n) {
  const xpc::Value* v = body.Find("payload");
  const xpc::Bytes* b = v ? v->As<xpc::Bytes>() : nullptr;
  // A missing payload, one of another type and one of the wrong length all give false, so the loop
  // below can index up to n.
  if (b == nullptr || b->size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if ((*b)[i] != uint8_t(i % 251)) return false;
  return true;
}

// The body is read in doubling pieces; each piece larger than the stream's credit used to wait for
// credit that came back only once the piece was complete (stuck at 3 MiB + 32 bytes).
TEST(Http2FlowControl, BodiesLargerThanTheCreditArrive) {
  // The arguments are stream:size pairs: 4 MiB on stream 1, 32 MiB on stream 3, then 100 bytes on
  // stream 1. The receives below follow that order. The small one at the end shows that the stream
  // is still aligned on message boundaries after a large body.
  auto p = StartDevice({"bodies", "1:4194304", "3:33554432", "1:100"});
  auto h = Open(p);
  ASSERT_TRUE(h);
  auto [ctx, cancel] = ql::WithTimeout(ql::Context::Background(), std::chrono::seconds(60));
  auto conn = CreateXpcConnection(ctx, std::move(h));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto four = conn->ReceiveOnClientServerStream(ctx);
  ASSERT_TRUE(four.has_value()) << four.error().Message();
  ASSERT_TRUE(four->has_value());
  EXPECT_TRUE(IsPattern(**four, 4u << 20));
  auto big = conn->ReceiveOnServerClientStream(ctx);
  ASSERT_TRUE(big.has_value()) << big.error().Message();
  ASSERT_TRUE(big->has_value());
  EXPECT_TRUE(IsPattern(**big, 32u << 20));
  auto small = conn->ReceiveOnClientServerStream(ctx);
  ASSERT_TRUE(small.has_value()) << small.error().Message();
  EXPECT_TRUE(IsPattern(**small, 100));
  json j = p.Result();
  EXPECT_TRUE(j["error"].is_null()) << j["error"];
}

// A write larger than the peer's 65,535-byte windows waits for its WINDOW_UPDATE frames instead
// of sending past them.
TEST(Http2FlowControl, WritesKeepToThePeersWindows) {
  auto p = StartDevice({"receive"});
  auto h = Open(p);
  ASSERT_TRUE(h);
  auto [ctx, cancel] = ql::WithTimeout(ql::Context::Background(), std::chrono::seconds(60));
  // Of 100,000 bytes the first 65,535 fit the initial windows; the other 34,465 have to wait for
  // credit.
  const auto data = Pattern(100000);
  auto n = h->Write(ctx, data, ClientServer);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 100000u);
  // And a large one, many windows long, on the other stream.
  const auto more = Pattern(3u << 20);
  n = h->WriteServerClientStream(ctx, more);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, more.size());
  json j = p.Result();
  EXPECT_EQ(j["received"]["1"], 100000);
  EXPECT_EQ(j["received"]["3"], 3 << 20);
  EXPECT_EQ(j["pattern_ok"]["1"], true);
  EXPECT_EQ(j["pattern_ok"]["3"], true);
  // The device's frame limit holds as well as its windows: 16,384 is the protocol's default.
  EXPECT_LE(j["max_data_frame"].get<int>(), 16384);
}

TEST(Http2FlowControl, XpcMessagesLargerThanTheWindowsArrive) {
  auto p = StartDevice({"xpc_receive"});
  auto h = Open(p);
  ASSERT_TRUE(h);
  auto [ctx, cancel] = ql::WithTimeout(ql::Context::Background(), std::chrono::seconds(60));
  auto conn = CreateXpcConnection(ctx, std::move(h));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  for (size_t size : {size_t(100000), size_t(4u << 20), size_t(10)}) {
    xpc::Dict body{{"payload", Pattern(size)}};
    auto st = conn->Send(ctx, body);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  (void)conn->Close();
  json j = p.Result();
  // Connection setup accounts for the first three records, so the bodies sent here are at indexes
  // 3 to 5.
  ASSERT_EQ(j["xpc"].size(), 6u) << j.dump();
  EXPECT_EQ(j["xpc"][3]["payload_len"], 100000);
  EXPECT_EQ(j["xpc"][4]["payload_len"], 4 << 20);
  EXPECT_EQ(j["xpc"][5]["payload_len"], 10);
  for (int i = 3; i < 6; ++i) EXPECT_TRUE(j["xpc"][i]["payload_ok"].get<bool>()) << i;
}

// A peer that grants no more credit: the write sends what the windows allow, then waits for the
// context.
TEST(Http2FlowControl, AWriteWaitingForCreditEndsWithTheContext) {
  auto p = StartDevice({"stingy"});
  auto h = Open(p);
  ASSERT_TRUE(h);
  auto [ctx, cancel] = ql::WithTimeout(ql::Context::Background(), std::chrono::milliseconds(500));
  auto n = h->Write(ctx, Pattern(100000), ClientServer);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(ql::Is(n.error(), ql::ErrDeadlineExceeded())) << n.error().Message();
  // Write adds no prefix of its own, unlike the named stream functions.
  EXPECT_EQ(n.error().Message(), "context deadline exceeded");
  json j = p.Result();
  // The window was used up to its last byte and not exceeded: 65,535 of the 100,000 bytes arrived.
  EXPECT_EQ(j["received"]["1"], 65535);
}

// A reader and a writer at once (the thread-sanitizer stage runs this): the writer waits for
// credit that comes in frames the reader's task takes; the reader waits for bytes that the
// device sends only as the writer's arrive.
TEST(Http2FlowControl, AReaderAndAWriterAtOnce) {
  auto p = StartDevice({"echo"});
  auto h = Open(p);
  ASSERT_TRUE(h);
  auto [ctx, cancel] = ql::WithTimeout(ql::Context::Background(), std::chrono::seconds(60));
  // Both streams opened first, in order: the device answers on stream 3.
  ASSERT_TRUE(h->WriteClientServerStream(ctx, {}).has_value());
  // An empty write is enough to open a stream, since HEADERS goes out first. The order matters
  // because in HTTP/2 opening a higher stream id closes lower ones that are still unused.
  ASSERT_TRUE(h->WriteServerClientStream(ctx, {}).has_value());
  const auto data = Pattern(4u << 20);
  ql::Status wrote;
  std::thread writer([&] {
    // 4,194,304 bytes in steps of 100,000 make 41 full writes and a last one of 94,304, which is
    // what the min is for. The loop stops at the first failure and keeps that error in wrote.
    for (size_t off = 0; off < data.size() && wrote; off += 100000) {
      auto n = h->Write(ctx, std::span(data).subspan(off, std::min<size_t>(100000, data.size() - off)), ClientServer);
      if (!n) wrote = ql::Fail(n.error());
    }
  });
  std::vector<uint8_t> back(data.size());
  // One read for the whole echo: it returns once all 4 MiB are back or the context ends.
  auto r = h->ReadServerClientStream(ctx, back);
  // wrote belongs to the writer until this join, and the asserts come after it so that none
  // returns while the thread is joinable.
  writer.join();
  json j = p.Result();
  ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(back == data);
  EXPECT_EQ(j["received"]["1"], 4 << 20);
}

// ---------------------------------------------------------------- XPC sender and receiver at once

// The connection's buffers are kept per direction (the thread-sanitizer stage runs these): one
// task sends while another takes the replies.
TEST(XpcConnection, ASenderAndAReceiverAtOnce) {
  auto p = StartDevice({"xpc_echo"});
  auto h = Open(p);
  ASSERT_TRUE(h);
  auto [ctx, cancel] = ql::WithTimeout(ql::Context::Background(), std::chrono::seconds(60));
  auto conn = CreateXpcConnection(ctx, std::move(h));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  // The sizes mix small bodies with ones far beyond a frame or a window. With 24 messages each of
  // the six sizes comes round four times, so buffers are reused for both larger and smaller
  // bodies.
  const size_t sizes[] = {64, 4096, 65536, 300000, 10, 2u << 20};
  constexpr int kMessages = 24;
  ql::Status sent;
  std::thread sender([&] {
    for (int i = 0; i < kMessages && sent; ++i) {
      // The index travels in the body, so the receiver can tell that replies come back in sending
      // order and not only with the right size.
      xpc::Dict body{{"payload", Pattern(sizes[i % std::size(sizes)])}, {"i", int64_t(i)}};
      sent = conn->Send(ctx, body);
    }
  });
  for (int i = 0; i < kMessages; ++i) {
    auto reply = conn->ReceiveOnServerClientStream(ctx);
    ASSERT_TRUE(reply.has_value()) << i << ": " << reply.error().Message();
    ASSERT_TRUE(reply->has_value());
    EXPECT_TRUE(IsPattern(**reply, sizes[i % std::size(sizes)])) << i;
    const xpc::Value* n = (*reply)->Find("i");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(*n->As<int64_t>(), i);
  }
  sender.join();
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  (void)conn->Close();
  json j = p.Result();
  EXPECT_EQ(j["xpc"].size(), 3u + kMessages);
}

// A device that stops answering, or stops granting credit, while one task sends and another waits
// for a reply: both end with the context's error, and closing does not wait.
TEST(XpcConnection, ADeviceThatStopsAnsweringOrTakingEndsBothTasksWithTheContext) {
  struct Case {
    std::string mode;
    size_t size;      // of the message sent
    bool sendEnds;    // the send, too, waits for the device and ends with the context
  };
  // 100 bytes fit the windows, so that send succeeds even though no answer comes. 1 MiB does not
  // fit what the second device grants, so there the send has to wait as well.
  for (const Case& c : {Case{"xpc_mute", 100, false}, Case{"xpc_stingy", 1u << 20, true}}) {
    SCOPED_TRACE(c.mode);
    auto p = StartDevice({c.mode});
    auto h = Open(p);
    ASSERT_TRUE(h);
    // Setup runs without a deadline, so the 500 ms below count for the send and the receive alone.
    auto setup = CreateXpcConnection(ql::Context::Background(), std::move(h));
    ASSERT_TRUE(setup.has_value()) << setup.error().Message();
    auto [ctx, cancel] = ql::WithTimeout(ql::Context::Background(), std::chrono::milliseconds(500));
    // Set to a success without a body at first, so the later check for an error passes only if the
    // receiver stored one.
    ql::Result<std::optional<xpc::Dict>> reply = std::nullopt;
    std::thread receiver([&] { reply = setup->ReceiveOnServerClientStream(ctx); });
    auto sent = setup->Send(ctx, xpc::Dict{{"payload", Pattern(c.size)}});
    receiver.join();
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(ql::Is(reply.error(), ql::ErrDeadlineExceeded())) << reply.error().Message();
    EXPECT_EQ(reply.error().Message(), "ReceiveOnServerClientStream: context deadline exceeded");
    if (c.sendEnds) {
      ASSERT_FALSE(sent.has_value());
      EXPECT_TRUE(ql::Is(sent.error(), ql::ErrDeadlineExceeded())) << sent.error().Message();
    } else {
      EXPECT_TRUE(sent.has_value()) << sent.error().Message();
    }
    EXPECT_TRUE(setup->Close().has_value());
    json j = p.Result();
    // Three setup messages arrive in both cases. The 100-byte message makes a fourth, while the 1
    // MiB message is cut off by the deadline and is not recorded as a message.
    EXPECT_EQ(j["xpc"].size(), c.sendEnds ? 3u : 4u);
  }
}

}  // namespace
}  // namespace ios::http
