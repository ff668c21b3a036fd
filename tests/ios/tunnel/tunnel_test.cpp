// The tunnel record (JSON form, close shared by copies) and the tunnel-information client against a
// local Python HTTP server.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ios/tunnel/tunnel.h"
#include "ios/tunnel/tunnel_info.h"
#include "platform/base/context.h"
#include "tests/support/httppeer/http_peer.h"
#include "tests/support/sim/env.h"

namespace ios::tunnel {
namespace {

using ql::testsim::ScopedEnv;
using ql::testsim::TempDir;

// Checks the tunnel record's JSON form, that its close function runs once however many copies
// share it, and the client that fetches the record over HTTP. The sample built here is the common
// input: tests compare records through their encoded text, and the client tests serve that same
// text as a response body. The client fixture starts an HTTP peer on a new directory for each
// test, which then puts its files there before asking for them.
Tunnel Sample() {
  Tunnel t;
  t.Address = "fd35:d15d:9fc::1";
  t.RsdPort = 58783;
  t.Udid = "00008110-0001";
  t.UserspaceTUN = true;
  t.UserspaceTUNPort = 60106;
  return t;
}

TEST(TunnelJson, FiveKeysInOrderAndNoCloser) {
  Tunnel t = Sample();
  // The closer is set so that the exact text expected below also shows it leaves no trace in the
  // JSON.
  t.SetCloser([] { return ql::Status{}; });
  EXPECT_EQ(EncodeTunnelJSON(t),
            R"({"address":"fd35:d15d:9fc::1","rsdPort":58783,"udid":"00008110-0001","userspaceTun":true,)"
            R"("userspaceTunPort":60106})");
  EXPECT_EQ(EncodeTunnelsJSON({}), "[]");
  Tunnel plain;
  // A record with nothing set still writes all five keys, with empty, zero and false values.
  EXPECT_EQ(EncodeTunnelsJSON({plain, plain}),
            R"([{"address":"","rsdPort":0,"udid":"","userspaceTun":false,"userspaceTunPort":0},)"
            R"({"address":"","rsdPort":0,"udid":"","userspaceTun":false,"userspaceTunPort":0}])");
}

TEST(TunnelJson, DecodesKeysWithoutRegardToCase) {
  // Besides the odd spellings, the text holds two keys the record does not have, one with a nested
  // object; both must be skipped without an error.
  auto t = DecodeTunnelJSON(
      R"({"ADDRESS":"fd00::2","RsdPort":1234,"udid":"u","UserSpaceTun":true,"USERSPACETUNPORT":60107,)"
      R"("type":"ignored","extra":{"a":[1,2]}})");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Address, "fd00::2");
  EXPECT_EQ(t->RsdPort, 1234);
  EXPECT_EQ(t->Udid, "u");
  EXPECT_TRUE(t->UserspaceTUN);
  EXPECT_EQ(t->UserspaceTUNPort, 60107);
  EXPECT_FALSE(t->HasCloser());
  // A decoded record has nothing to close, and closing it still counts as success.
  EXPECT_TRUE(t->Close());

  // The encoded form reads back as it was.
  auto back = DecodeTunnelJSON(EncodeTunnelJSON(Sample()));
  ASSERT_TRUE(back);
  EXPECT_EQ(EncodeTunnelJSON(*back), EncodeTunnelJSON(Sample()));
}

TEST(TunnelJson, RefusesWhatIsNoRecord) {
  struct Case {
    const char* text;
    const char* want;  // part of the error
  };
  // The integer cases cover a string, a fraction and a value out of range: 18446744073709551615 is
  // 2^64 - 1, which would turn into -1 if it were forced into a signed 64-bit field. The last text
  // lacks its closing brace.
  const Case cases[] = {
      {"", "unexpected end of input"},
      {"\n", "unexpected end of input"},
      {"[]", "cannot decode array"},
      {R"({"rsdPort":"12"})", "cannot decode string into the integer field rsdPort"},
      {R"({"rsdPort":1.5})", "cannot decode number 1.5"},
      {R"({"rsdPort":18446744073709551615})", "cannot decode number"},
      {R"({"address":7})", "cannot decode number into the text field address"},
      {R"({"userspaceTun":"yes"})", "boolean field userspaceTun"},
      {R"({"udid":"x")", "parse error"},
  };
  for (const Case& c : cases) {
    auto t = DecodeTunnelJSON(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_NE(t.error().Message().find(c.want), std::string::npos) << c.text << ": " << t.error().Message();
  }
  // A hostile body cannot grow the error text without bound.
  auto big = DecodeTunnelJSON(std::string(R"({"rsdPort":1)") + std::string(100000, '0') + ".5}");
  // The number alone has over 100000 characters, so an error that quoted it whole would break the
  // limit below.
  ASSERT_FALSE(big);
  EXPECT_LT(big.error().Message().size(), 1000u);
}

TEST(TunnelClose, RunsOnceForAllCopies) {
  // The closer holds the counter by shared pointer, so it stays valid for as long as some copy of
  // the tunnel keeps the closer.
  auto calls = std::make_shared<std::atomic<int>>(0);
  Tunnel t = Sample();
  t.SetCloser([calls] {
    ++*calls;
    return ql::Status(ql::Fail("close: bad descriptor"));
  });
  // The copy is closed first and the original second, which shows that the result belongs to the
  // shared state and not to the object that was closed.
  Tunnel copy = t;
  auto first = copy.Close();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "close: bad descriptor");
  // Later closes, on any copy, report the first result and run nothing.
  auto second = t.Close();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "close: bad descriptor");
  EXPECT_EQ(*calls, 1);
}

// Closes from several threads at once (a DELETE beside an update pass): one close runs, every
// caller returns after it finished.
TEST(TunnelClose, ConcurrentClosesRunItOnce) {
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  Tunnel t = Sample();
  t.SetCloser([&] {
    ++calls;
    // Keeps the one close running while the other threads arrive; without the pause, a caller that
    // returned too early could go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished = true;
    return ql::Status{};
  });
  std::vector<std::thread> threads;
  std::atomic<int> sawUnfinished{0};
  // Each thread closes its own copy of the tunnel, as separate holders of the record would.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([t, &finished, &sawUnfinished] {
      EXPECT_TRUE(t.Close());
      // The closer sets the flag as its last step before returning, so a false value here means
      // that Close came back while the close was still running.
      if (!finished) ++sawUnfinished;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sawUnfinished, 0);
}

class TunnelInfoClient : public ::testing::Test {
 protected:
  // The served directory is made before the peer starts. A failed assertion here keeps the test
  // body from running, so tests may use the peer without a check.
  void SetUp() override {
    root_ = dir_.Path() + "/root";
    std::filesystem::create_directories(root_ + "/tunnel");
    peer_ = ql::testhttp::HttpPeer::Start(dir_.Path(), root_, dir_.Path() + "/config.json");
    ASSERT_NE(peer_, nullptr);
  }
  // The stream is a temporary, closed at the end of the statement, so the whole body is in the
  // file before a request can ask for it.
  void Put(const std::string& name, const std::string& body) {
    std::ofstream(root_ + "/tunnel/" + name, std::ios::binary) << body;
  }

  // Declared first and so destroyed last: the peer is gone before its directory is.
  TempDir dir_;
  std::string root_;
  std::unique_ptr<ql::testhttp::HttpPeer> peer_;
};

TEST_F(TunnelInfoClient, ReadsTheRecordAndEncodesTheUdid) {
  Put("00008110-0001", EncodeTunnelJSON(Sample()) + "\n");
  // A proxy in the environment is never used for the loopback interface.
  ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
  // Both spellings are set because HTTP clients differ in which one they read.
  ScopedEnv proxyUpper("HTTP_PROXY", "http://127.0.0.1:9");
  auto t = TunnelInfoForDevice(ql::Background(), "00008110-0001", "127.0.0.1", peer_->HttpPort());
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(EncodeTunnelJSON(*t), EncodeTunnelJSON(Sample()));
  EXPECT_FALSE(t->HasCloser());

  // A UDID with characters of a URL's syntax stays one path segment.
  Put("a/b", "{}");
  auto odd = TunnelInfoForDevice(ql::Background(), "../a/b c?d#e%", "127.0.0.1", peer_->HttpPort());
  ASSERT_FALSE(odd);
  auto requests = peer_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/tunnel/00008110-0001");
  // Slash, space, question mark, hash and percent sign are each escaped, while the dots stay. With
  // the slashes escaped, the leading dots cannot climb out of the tunnel path.
  EXPECT_EQ(requests[1]["path"], "/tunnel/..%2Fa%2Fb%20c%3Fd%23e%25");
}

TEST_F(TunnelInfoClient, Failures) {
  // Answers that are neither a record nor the interface's "no tunnel" fail, and never read as the
  // latter: a 404 with a text is some other server's.
  peer_->SetConfig({{"status", {{"/tunnel/gone", 404}, {"/tunnel/broken", 500}}}});
  // Three bodies that arrive with success but hold no record: an object cut off after a comma,
  // valid JSON of the wrong type, and nothing at all.
  Put("half", "{\"address\":\"fd00::1\",");
  Put("list", "[]\n");
  Put("empty", "");
  struct Case {
    const char* udid;
    std::string want;
  } cases[] = {
      {"gone", "TunnelInfoForDevice: failed to get tunnel info: status 404: \"no such thing\""},
      {"broken", "TunnelInfoForDevice: failed to get tunnel info: status 500: \"no such thing\""},
      {"half", "TunnelInfoForDevice: failed to parse response: "},
      {"list", "TunnelInfoForDevice: failed to parse response: "},
      {"empty", "TunnelInfoForDevice: failed to parse response: "},
  };
  for (const auto& c : cases) {
    auto r = TunnelInfoForDevice(ql::Background(), c.udid, "127.0.0.1", peer_->HttpPort());
    ASSERT_FALSE(r) << c.udid;
    EXPECT_FALSE(ql::Is(r.error(), ErrNoTunnel())) << c.udid;
    // A wanted text that ends in a colon and a space is only a prefix, so the message must be
    // longer than it: the parser's own reason has to follow.
    if (c.want.ends_with(": ")) {
      EXPECT_GT(r.error().Message().size(), c.want.size()) << c.udid << ": " << r.error().Message();
    }
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want) << c.udid << ": " << r.error().Message();
  }

  // A body over 1 MiB is refused.
  Put("big", "{\"udid\":\"" + std::string(kMaxTunnelInfoBody, 'x') + "\"}");
  auto big = TunnelInfoForDevice(ql::Background(), "big", "127.0.0.1", peer_->HttpPort());
  ASSERT_FALSE(big);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // The prefix is that of a failed fetch, not of a failed parse.
  EXPECT_EQ(big.error().Message().rfind("TunnelInfoForDevice: failed to get tunnel info: ", 0), 0u)
      << big.error().Message();
  EXPECT_NE(big.error().Message().find("larger than"), std::string::npos) << big.error().Message();
}

TEST(TunnelInfoClientNoServer, FailsToGetTheInfo) {
  // Nothing listens on port 1 of the loopback interface.
  const int port = 1;
  const auto start = std::chrono::steady_clock::now();
  auto t = TunnelInfoForDevice(ql::Background(), "x", "127.0.0.1", port);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message().rfind("TunnelInfoForDevice: failed to get tunnel info: ", 0), 0u)
      << t.error().Message();
  // A refused connection must be reported soon, not after a long run of attempts or a time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace ios::tunnel
