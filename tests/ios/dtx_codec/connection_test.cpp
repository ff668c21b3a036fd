// DTX connections against a Python device service (dtx_peer.py), which writes and parses the
// frames from the wire layout with struct and plistlib.
#include "ios/dtx_codec/connection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "ios/nskeyedarchiver/archiver.h"
#include "platform/base/log.h"
#include "platform/net/net.h"
#include "platform/tls/tls.h"
#include "tests/support/alloc_count.h"
#include "tests/support/peer/peer.h"

namespace ios::dtx {
namespace {

namespace ka = ios::nskeyedarchiver;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kBound = 10s;  // generous: the outcome is checked, not the time

// A file that cannot be opened gives an empty string rather than an error.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Certificates for the TLS case, made once per process.
const std::filesystem::path& CertDir() {
  static const std::filesystem::path dir = [] {
    // The pid keeps test processes that run at the same time out of each other's folder.
    auto d = std::filesystem::temp_directory_path() / ("ql-dtx-certs-" + std::to_string(getpid()));
    auto p = ql::testpeer::StartPython("tests/platform/tls/make_certs.py", {d.string()});
    if (p) p->Wait();
    std::atexit([] { std::filesystem::remove_all(CertDir()); });
    return d;
  }();
  return dir;
}

// Records what a channel's dispatcher receives; acknowledges like the system's dispatchers do.
class Recorder final : public Dispatcher {
 public:
  // The message is recorded last, after the acknowledgement and the callback. When WaitFor(3)
  // returns, the callbacks for these three messages have therefore finished, which the test that
  // counts them relies on. The callback also runs without mu held, so it may call Got without a
  // deadlock.
  void Dispatch(const Message& msg) override {
    if (conn) SendAckIfNeeded(*conn, msg);
    if (onDispatch) onDispatch(msg);
    std::lock_guard l(mu);
    got.push_back(msg);
    cv.notify_all();
  }
  // The predicate is tested before waiting, so messages that came earlier count. False means that
  // kBound passed with fewer than n.
  bool WaitFor(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, kBound, [&] { return got.size() >= n; });
  }
  // Returns a copy, because messages may still be added while the test looks at the earlier ones.
  std::vector<Message> Got() {
    std::lock_guard l(mu);
    return got;
  }
  // Not owned, and set before the recorder is handed to a channel. Left null, no acknowledgements
  // are sent.
  Connection* conn = nullptr;
  std::function<void(const Message&)> onDispatch;

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Message> got;
};

// Arguments are still archives inside the message, so the first root is unarchived here. A missing
// index, an argument that is not bytes, a broken archive and a root that is no string all give "",
// which then fails the comparison in the test.
std::string ArgText(const Message& m, size_t i) {
  const auto& args = m.Auxiliary.GetArguments();
  if (i >= args.size() || !args[i].AsBytes()) return "";
  auto roots = ka::Unarchive(*args[i].AsBytes());
  if (!roots || roots->empty() || !roots->front().AsString()) return "";
  return *roots->front().AsString();
}

// The payload, unlike the arguments, is already unarchived when the message is delivered.
std::string PayloadText(const Message& m) {
  return m.Payload.empty() || !m.Payload.front().AsString() ? "" : *m.Payload.front().AsString();
}

// A test calls Open once, talks through conn_, and asks the peer by Report what arrived on the
// wire. conn_ is declared after peer_ and so destroyed first, while the peer process object still
// exists.
class DtxConnectionTest : public ::testing::Test {
 protected:
  void Open(bool tls = false) {
    std::vector<std::string> args;
    if (tls) args = {"--tls", (CertDir() / "device.pem").string(), (CertDir() / "device.key").string()};
    auto p = ql::testpeer::StartPython("tests/ios/dtx_codec/dtx_peer.py", args);
    ASSERT_TRUE(p) << p.error().Message();
    peer_.emplace(std::move(*p));
    auto line = peer_->ReadLine();
    // The peer reports its port in its first line: "PORT 5123" gives port 5123 after the five
    // characters in front are cut. Waiting for this line also keeps Dial from running before there
    // is a port.
    ASSERT_TRUE(line && line->rfind("PORT ", 0) == 0) << peer_->Stderr();
    auto sock = ql::net::Dial("tcp", "127.0.0.1:" + line->substr(5));
    ASSERT_TRUE(sock) << sock.error().Message();
    std::shared_ptr<ql::net::Stream> stream = std::move(*sock);
    if (tls) {
      ql::tls::Options o;
      // The client accepts the peer by the very certificate file passed to it on the command line,
      // so no certificate authority is involved.
      auto pin = ql::tls::PinCertificatePem(ReadFile(CertDir() / "device.pem"));
      ASSERT_TRUE(pin) << pin.error().Message();
      o.verify_peer = *pin;
      auto c = ql::tls::Client(stream, o);
      ASSERT_TRUE(c) << c.error().Message();
      stream = std::move(*c);
    }
    conn_ = newDtxConnection(NewDeviceConnectionWithRWC(stream));
  }

  // Every frame the peer received so far, as it parsed them.
  json Report(Channel& ch) {
    // The request travels on the connection behind the frames sent earlier, so the peer has read
    // those when it answers. A failed call is reported and gives an empty array, which keeps parse
    // from throwing on missing text.
    auto r = ch.MethodCall(ql::Background(), "report:");
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return json::array();
    return json::parse(PayloadText(*r));
  }
  // Keeps the order of arrival, so index 0 is the earliest match.
  static json Where(const json& frames, const std::function<bool(const json&)>& pred) {
    json out = json::array();
    for (const auto& f : frames)
      if (pred(f)) out.push_back(f);
    return out;
  }

  std::optional<ql::testpeer::PeerProcess> peer_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(DtxConnectionTest, ChannelsCallsAndTheirFrames) {
  Open();
  auto first = conn_->RequestChannelIdentifier(ql::Background(), "com.example.one", nullptr);
  auto second = conn_->RequestChannelIdentifier(ql::Background(), "com.example.two", nullptr);
  EXPECT_EQ(first->ChannelCode(), 1);
  EXPECT_EQ(second->ChannelCode(), 2);
  EXPECT_EQ(first->ChannelName(), "com.example.one");

  auto r = first->MethodCall(ql::Background(), "echo:", {Value("ping"), Value(uint64_t(7))});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(PayloadText(*r), "ping");
  EXPECT_EQ(r->PayloadHeader.MessageType, ResponseWithReturnValueInPayload);

  json frames = Report(*second);
  json requests = Where(frames, [](const json& f) { return f["selector"] == "_requestChannelWithCode:identifier:"; });
  ASSERT_EQ(requests.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // i = 0 is the request for code 1 with Identifier 5, i = 1 the one for code 2 with Identifier
    // 6. Requests go out on channel 0, and the code is a plain uint32 entry while the name is a
    // byte entry.
    const json& f = requests[i];
    EXPECT_EQ(f["channel_code"], 0);
    EXPECT_EQ(f["identifier"], 5 + i) << "the global channel numbers its messages from 5";
    EXPECT_EQ(f["expects_reply"], 1);
    EXPECT_EQ(f["conversation_index"], 0);
    EXPECT_EQ(f["args"][0], json::array({"uint32", i + 1}));
    EXPECT_EQ(f["args"][1], json::array({"bytes", i == 0 ? "com.example.one" : "com.example.two"}));
  }
  json echo = Where(frames, [](const json& f) { return f["selector"] == "echo:"; });
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(echo[0]["channel_code"], 1);
  EXPECT_EQ(echo[0]["identifier"], 1);
  EXPECT_EQ(echo[0]["header_length"], 32);
  // Both arguments were sent as byte entries, the number 7 too, unlike the uint32 in the channel
  // request.
  EXPECT_EQ(echo[0]["args"], json::parse(R"([["bytes","ping"],["bytes",7]])"));
}

TEST_F(DtxConnectionTest, CallsEncodeIntoTheConnectionsSendBuffer) {
  Open();
  auto ch = conn_->RequestChannelIdentifier(ql::Background(), "svc", nullptr);
  constexpr size_t kArg = 64 << 10;
  const std::vector<Value> args = {Value(Bytes(kArg, 0x5a))};
  ASSERT_TRUE(ch->MethodCall(ql::Background(), "take:", args));  // the buffer grows once
  // Metering begins after the arguments exist and the buffer has grown. The limit is 3 * 65536 =
  // 196608 bytes; the two expected copies take 131072, so one more copy of the argument would
  // break it.
  ql::test::AllocationMeter meter;
  ASSERT_TRUE(ch->MethodCall(ql::Background(), "take:", args));
  // Archiving the argument copies it twice (its property-list value and the archive); the
  // message is written into the connection's buffer without further copies of that size.
  EXPECT_LT(meter.Bytes(), 3 * kArg);
}

TEST_F(DtxConnectionTest, EachCallSendsItsOwnSelectorAlsoPastTheKeptOnes) {
  Open();
  auto ch = conn_->RequestChannelIdentifier(ql::Background(), "svc", nullptr);
  // More distinct selectors than a channel keeps archived, each new one followed by a repeat of
  // the first through the asynchronous path: a kept archive must never stand for another selector.
  std::vector<std::string> sent;
  // Forty rounds give 80 frames: sel0:, sel0:, sel1:, sel0:, sel2: and so on.
  for (int i = 0; i < 40; ++i) {
    const std::string sel = fmt::format("sel{}:", i);
    ASSERT_TRUE(ch->MethodCall(ql::Background(), sel)) << sel;
    ASSERT_TRUE(ch->MethodCallAsync(ql::Background(), "sel0:"));
    sent.push_back(sel);
    sent.push_back("sel0:");
  }
  // Type 2 keeps the method calls and leaves out acknowledgements; the report: call itself is
  // removed below. Comparing whole lists checks the order as well as the names.
  json frames = Where(Report(*ch), [](const json& f) { return f["channel_code"] == 1 && f["type"] == 2; });
  std::vector<std::string> got;
  for (const auto& f : frames)
    if (f["selector"] != "report:") got.push_back(f["selector"].get<std::string>());
  EXPECT_EQ(got, sent);
}

TEST_F(DtxConnectionTest, ErrorReplyGivesTheErrorAndTheReply) {
  Open();
  auto ch = conn_->RequestChannelIdentifier(ql::Background(), "svc", nullptr);
  Message reply;
  // The reply is filled in even though the call returns an error, so a caller can look at the
  // error's payload.
  auto r = ch->MethodCall(ql::Background(), "fail:", {}, &reply);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed invoking method 'fail:' with error: boom");
  EXPECT_EQ(reply.PayloadHeader.MessageType, DtxTypeError);
  EXPECT_EQ(PayloadText(reply), "boom");
}

TEST_F(DtxConnectionTest, UnansweredCallTimesOutAndItsLateReplyIsDropped) {
  Open();
  auto ch = conn_->RequestChannelIdentifier(ql::Background(), "svc", nullptr);
  auto [ctx, cancel] = ql::WithTimeout(ql::Background(), 300ms);
  auto r = ch->MethodCall(ctx, "hold:");
  ASSERT_FALSE(r);
  // The numbers are those of the call: the channel's first message, Identifier 1, on channel 1.
  EXPECT_EQ(r.error().Message(), "Timed out waiting for response for message:1 channel:1");
  EXPECT_TRUE(ql::Is(r.error(), ql::ErrDeadlineExceeded()));
  EXPECT_EQ(ch->PendingCalls(), 0u) << "a call that gave up leaves no waiter behind";

  // The peer sends the late reply (id 1) right before answering this call (id 2).
  auto next = ch->MethodCall(ql::Background(), "echo:", {Value("fresh")});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(PayloadText(*next), "fresh");
  // A reply carries the Identifier of its call. Had the late one been handed over, the text or the
  // number here would differ.
  EXPECT_EQ(next->Identifier, 2);
  EXPECT_EQ(ch->PendingCalls(), 0u);
}

TEST_F(DtxConnectionTest, FragmentedReplyIsReassembled) {
  Open();
  auto ch = conn_->RequestChannelIdentifier(ql::Background(), "svc", nullptr);
  std::string big(5000, 'f');
  // The peer splits its reply, and the connection joins the pieces before it wakes the caller, who
  // sees one whole message.
  auto r = ch->MethodCall(ql::Background(), "fragmented:", {Value(big)});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(PayloadText(*r), big);
}

TEST_F(DtxConnectionTest, DeviceCallsReachTheDispatcherWhichMayUseItsChannel) {
  Open();
  auto rec = std::make_shared<Recorder>();
  // Both conn and the callback are set before the channel is requested, as the dispatcher may run
  // from then on. ch is captured by reference and assigned before push: is sent, so it is not null
  // when the events come.
  rec->conn = conn_.get();
  std::shared_ptr<Channel> ch;
  std::atomic<int> callbacks{0};
  // Calling back into the channel from its dispatcher: the channel's lock is not held then.
  rec->onDispatch = [&](const Message&) {
    // A callback counts when no call is waiting, which means that the reply to push: has already
    // been taken off the list.
    if (ch->PendingCalls() == 0 && ch->MethodCallAsync(ql::Background(), "noted:")) ++callbacks;
  };
  ch = conn_->RequestChannelIdentifier(ql::Background(), "svc", rec);
  ASSERT_TRUE(ch->MethodCall(ql::Background(), "push:1:3"));
  ASSERT_TRUE(rec->WaitFor(3));
  auto got = rec->Got();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(PayloadText(got[i]), "_XCT_event:");
    EXPECT_EQ(ArgText(got[i], 0), "event " + std::to_string(i)) << "the third one came in three fragments";
    EXPECT_EQ(got[i].Identifier, 101 + int64_t(i));
  }
  EXPECT_EQ(callbacks.load(), 3);

  json frames = Report(*ch);
  json acks = Where(frames, [](const json& f) { return f["type"] == 0; });
  // An acknowledgement repeats the Identifier and channel, raises the conversation index from 0 to
  // 1 and expects no reply. Its length of 16 is the payload header alone.
  for (int id : {101, 102, 103}) {
    bool acked = false;
    for (const auto& a : acks)
      acked |= a["identifier"] == id && a["conversation_index"] == 1 && a["channel_code"] == 1 &&
               a["expects_reply"] == 0 && a["message_length"] == 16;
    EXPECT_TRUE(acked) << "no acknowledgement of " << id;
  }
  EXPECT_EQ(Where(frames, [](const json& f) { return f["selector"] == "noted:"; }).size(), 3u);
  // The host's next message on the channel is numbered past every Identifier it received.
  json noted = Where(frames, [](const json& f) { return f["selector"] == "noted:"; });
  EXPECT_GT(noted[0]["identifier"].get<int>(), 101);
}

TEST_F(DtxConnectionTest, DeviceIdentifiersAtTheTopOfTheRangeWrapTheCounter) {
  Open();
  auto rec = std::make_shared<Recorder>();
  rec->conn = conn_.get();
  auto ch = conn_->RequestChannelIdentifier(ql::Background(), "svc", rec);
  ASSERT_TRUE(ch->MethodCall(ql::Background(), "pushid:1:4294967295"));
  ASSERT_TRUE(rec->WaitFor(1));
  EXPECT_EQ(rec->Got()[0].Identifier, 4294967295);
  // The next Identifier past 0xFFFFFFFF is 0, and the replies to it still find their calls.
  auto [ctx, cancel] = ql::WithTimeout(ql::Background(), 2s);
  // Both calls share the one two-second context. A reply that missed its call after the wrap would
  // end the test by that deadline.
  for (int64_t want : {0, 1}) {
    auto r = ch->MethodCall(ctx, "echo:", {Value("after " + std::to_string(want))});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(PayloadText(*r), "after " + std::to_string(want));
    EXPECT_EQ(r->Identifier, want);
  }
  EXPECT_EQ(ch->PendingCalls(), 0u);
}

TEST_F(DtxConnectionTest, LongDeviceTextIsCutInErrorsAndLogLines) {
  Open();
  auto ch = conn_->RequestChannelIdentifier(ql::Background(), "svc", nullptr);
  constexpr size_t kBig = 256 << 10;  // far past the cut, small enough for the race detector's pace
  ql::log::Capture cap(ql::log::Sink::kStderr);
  auto r = ch->MethodCall(ql::Background(), "failbig:" + std::to_string(kBig));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed invoking method 'failbig:" + std::to_string(kBig) + "' with error: " +
                                     std::string(512, 'x') + "...(" + std::to_string(kBig) + " bytes)");
  // This error comes on the global channel, where no call waits for it, so the log is the place
  // where it shows.
  ASSERT_TRUE(ch->MethodCall(ql::Background(), "errorglobal:" + std::to_string(kBig)));
  // The device's error message is logged by the reader; a report after it means it was handled.
  (void)Report(*ch);
  const auto writes = cap.Writes();
  bool logged = false;
  for (const auto& w : writes) {
    EXPECT_LT(w.size(), 4096u) << w.substr(0, 200);
    logged |= w.find(std::string(512, 'e') + "...(" + std::to_string(kBig) + " bytes)") != w.npos;
  }
  EXPECT_TRUE(logged) << "the device's error message is logged, cut";
}

TEST_F(DtxConnectionTest, MessageForAnUnknownChannelIsAcknowledgedByTheGlobalChannel) {
  Open();
  auto ch = conn_->RequestChannelIdentifier(ql::Background(), "svc", nullptr);
  ASSERT_TRUE(ch->MethodCall(ql::Background(), "unknown:"));
  json acks;
  // The acknowledgement is sent independently of the report: calls, so the first reports may come
  // before it. Asking up to 50 times avoids a fixed sleep.
  for (int i = 0; i < 50 && acks.empty(); ++i) {
    acks = Where(Report(*ch), [](const json& f) { return f["type"] == 0 && f["channel_code"] == 7; });
  }
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["identifier"], 101);
}

TEST_F(DtxConnectionTest, DeviceRequestedChannel) {
  Open();
  auto ch = conn_->RequestChannelIdentifier(ql::Background(), "svc", nullptr);
  ASSERT_TRUE(ch->MethodCall(ql::Background(), "requestchannel:"));
  auto [ctx, cancel] = ql::WithTimeout(ql::Background(), kBound);
  auto dev = conn_->ForChannelRequest(ctx, nullptr);
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ((*dev)->ChannelName(), "dtxproxy:device");
  // The channel opened by the device has a negative code on this side. The outgoing frame carries
  // -1 as unsigned 32 bits, 0xFFFFFFFF.
  EXPECT_EQ((*dev)->ChannelCode(), -1);
  ASSERT_TRUE((*dev)->MethodCallAsync(ql::Background(), "start:", {Value(uint64_t(36))}));
  json start = Where(Report(*ch), [](const json& f) { return f["selector"] == "start:"; });
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["channel_code"], 0xFFFFFFFFu);
  EXPECT_EQ(start[0]["expects_reply"], 0);
  EXPECT_EQ(start[0]["identifier"], 1);
}

TEST_F(DtxConnectionTest, WaitForChannelRequestEndsWithContextOrConnection) {
  Open();
  {
    auto [ctx, cancel] = ql::WithCancel(ql::Background());
    std::thread canceler([&] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto r = conn_->ForChannelRequest(ctx, nullptr);
    // Joined before the assertions: ASSERT_FALSE returns on failure, and destroying a joinable
    // thread would end the process.
    canceler.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(ql::Is(r.error(), ql::ErrCanceled())) << r.error().Message();
  }
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    (void)conn_->Close();
  });
  // The context has neither deadline nor cancel, so the close alone can end this wait.
  auto r = conn_->ForChannelRequest(ql::Background(), nullptr);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(ql::Is(r.error(), ErrConnectionClosed())) << r.error().Message();
}

TEST_F(DtxConnectionTest, DroppedConnectionEndsWaitingCallsAndRecordsTheReadError) {
  Open();
  auto ch = conn_->RequestChannelIdentifier(ql::Background(), "svc", nullptr);
  const auto start = std::chrono::steady_clock::now();
  auto r = ch->MethodCall(ql::Background(), "drop:");
  ASSERT_FALSE(r);
  // The waiting call and the connection report different things: the call ends with
  // ErrConnectionClosed, while Err keeps the end of stream that the reader met.
  EXPECT_TRUE(ql::Is(r.error(), ErrConnectionClosed())) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kMethodCallTimeout) << "ended by the close, not the time-out";
  ASSERT_TRUE(conn_->Closed().WaitFor(kBound));
  ASSERT_TRUE(conn_->Err());
  EXPECT_TRUE(ql::Is(*conn_->Err(), ql::ErrEndOfStream())) << conn_->Err()->Message();
  EXPECT_FALSE(ql::Is(*conn_->Err(), ErrConnectionClosed()));
  auto after = ch->MethodCall(ql::Background(), "echo:");
  EXPECT_FALSE(after);
}

TEST_F(DtxConnectionTest, CloseEndsOnceWithoutError) {
  Open();
  auto ch = conn_->RequestChannelIdentifier(ql::Background(), "svc", nullptr);
  EXPECT_FALSE(conn_->Closed().Fired());
  EXPECT_FALSE(conn_->Err());
  EXPECT_TRUE(conn_->Close());
  EXPECT_TRUE(conn_->Closed().Fired());
  EXPECT_FALSE(conn_->Err()) << "a clean close records no error; the reader's own end changes nothing";
  EXPECT_TRUE(conn_->Close());
  EXPECT_FALSE(conn_->Err());
  EXPECT_FALSE(ch->MethodCall(ql::Background(), "echo:"));
}

TEST(DtxConnectionNoDevice, CloseWithoutDeviceConnectionRecordsConnectionClosed) {
  // With no device connection there is nothing to close, so Close succeeds but leaves
  // ErrConnectionClosed in Err, unlike the clean close above.
  auto conn = newDtxConnection(nullptr);
  EXPECT_TRUE(conn->Close());
  ASSERT_TRUE(conn->Err());
  EXPECT_TRUE(ql::Is(*conn->Err(), ErrConnectionClosed()));
  EXPECT_EQ(conn->Err()->Message(), "Connection closed");
}

// ---------------------------------------------------------------- threads (tsan label)

TEST_F(DtxConnectionTest, ConcurrentCallsOverTlsEachGetTheirOwnReply) {
  Open(/*tls=*/true);
  auto ch = conn_->RequestChannelIdentifier(ql::Background(), "svc", nullptr);
  // 8 * 40 = 320 calls share one channel. The text starts with thread and call number, and its
  // length depends on the thread, from 20000 to 26979 x's, so a swapped or mixed reply cannot
  // match.
  constexpr int kThreads = 8, kCalls = 40;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Sizes past one TLS record, so writes of several tasks would interleave if they could.
        std::string text = std::to_string(t) + ":" + std::to_string(i) + std::string(size_t(20000 + t * 997), 'x');
        auto r = ch->MethodCall(ql::Background(), "echo:", {Value(text)});
        if (r && PayloadText(*r) == text) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  EXPECT_EQ(ch->PendingCalls(), 0u);
}

TEST_F(DtxConnectionTest, PeerThatStopsAnsweringEndsEveryCallByItsContext) {
  Open();
  auto ch = conn_->RequestChannelIdentifier(ql::Background(), "svc", nullptr);
  std::atomic<int> timedOut{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto [ctx, cancel] = ql::WithTimeout(ql::Background(), 300ms);
      auto r = ch->MethodCall(ctx, "silent:");
      if (!r && ql::Is(r.error(), ql::ErrDeadlineExceeded())) ++timedOut;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(timedOut.load(), 8);
  EXPECT_EQ(ch->PendingCalls(), 0u);
  EXPECT_FALSE(conn_->Closed().Fired()) << "a silent peer only ends the calls";
}

TEST_F(DtxConnectionTest, PeerThatStopsReadingEndsBlockedSendsByTheirContext) {
  Open();
  auto ch = conn_->RequestChannelIdentifier(ql::Background(), "svc", nullptr);
  ASSERT_TRUE(ch->MethodCall(ql::Background(), "stopreading:"));
  // Until the socket buffers fill the sends go through; then one blocks writing and the others
  // wait for the send lock. Every one of them must end with its context.
  const std::string big(1 << 20, 'b');
  std::atomic<int> ended{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Long enough for the buffers to fill on a slow machine, so a write is surely in flight.
      auto [ctx, cancel] = ql::WithTimeout(ql::Background(), 3s);
      // The 64 sends share the thread's one context, so the loop as a whole is bounded by its
      // three seconds. The first failure ends it, and failed reaches 4 only if each thread had a
      // send fail.
      for (int i = 0; i < 64; ++i) {
        auto st = ch->MethodCallAsync(ctx, "bulk:", {Value(big)});
        if (!st) {
          ++failed;
          break;
        }
      }
      ++ended;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(failed.load(), 4) << "64 MiB cannot have gone into a peer that reads nothing";
  // A write given up mid-message leaves the stream unusable: the connection has ended.
  EXPECT_TRUE(conn_->Closed().WaitFor(kBound));
  const auto start = std::chrono::steady_clock::now();
  (void)conn_->Close();
  // Neither Close nor the destructor may wait for the peer that has stopped reading.
  conn_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
}

}  // namespace
}  // namespace ios::dtx
