// The HTTP client against local Python servers (http.server and ssl with a test CA made by
// openssl) and a local CONNECT proxy: proxy choice, TLS roots, redirects, time-outs, body caps,
// streaming to a file and a download cut off half-way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/http/http.h"
#include "tests/support/httppeer/http_peer.h"
#include "tests/support/sim/sim.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ql::testsim::ScopedEnv;
using ql::testsim::TempDir;

// Tests proxy selection as a plain table, then the client itself against a peer that a fixture
// starts afresh for each test. A test puts files under the peer's root or sets its behaviour with
// SetConfig, makes a call, and checks the result; some also read back the requests the peer
// recorded, to see what really went over the wire. Two kinds of outcome are kept apart throughout:
// an HTTP status such as 404 is a successful result, while a refused redirect, an exceeded limit,
// a cancelled context or a broken transfer is an error. Failed downloads must leave no file.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HttpProxyFor, EnvironmentTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    const char* url;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"none set", {}, "https://a.example/x", ""},
      {"upper https", {{"HTTPS_PROXY", "http://p:1"}}, "https://a.example/x", "http://p:1"},
      {"lower https", {{"https_proxy", "http://p:2"}}, "https://a.example/x", "http://p:2"},
      {"upper wins", {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:2"}}, "https://a.example/", "http://up:1"},
      {"http takes HTTP_PROXY", {{"HTTP_PROXY", "http://p:3"}, {"HTTPS_PROXY", "http://q:4"}}, "http://a.example/", "http://p:3"},
      {"https ignores HTTP_PROXY", {{"HTTP_PROXY", "http://p:3"}}, "https://a.example/", ""},
      {"lower http", {{"http_proxy", "http://p:5"}}, "http://a.example/", "http://p:5"},
      {"loopback name", {{"HTTPS_PROXY", "http://p:1"}}, "https://localhost:8/x", ""},
      {"loopback v4", {{"HTTP_PROXY", "http://p:1"}}, "http://127.3.2.1:8/x", ""},
      {"loopback v6", {{"HTTP_PROXY", "http://p:1"}}, "http://[::1]:8/x", ""},
      {"no_proxy star", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://a.example/", ""},
      {"no_proxy exact", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "b.example, a.example"}}, "https://a.example/", ""},
      {"no_proxy domain covers sub", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example"}}, "https://a.example/", ""},
      {"no_proxy dot: sub only", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".a.example"}}, "https://a.example/", "http://p:1"},
      {"no_proxy dot matches sub", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".a.example"}}, "https://x.a.example/", ""},
      {"no_proxy no partial label", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "ample"}}, "https://a.example/", "http://p:1"},
      {"no_proxy port mismatch", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.example:8443"}}, "https://a.example/", "http://p:1"},
      {"no_proxy port match", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.example:443"}}, "https://a.example/", ""},
      {"no_proxy cidr", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.9.8.7/", ""},
      {"no_proxy cidr miss", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://11.9.8.7/", "http://p:1"},
      {"no_proxy case", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "A.Example"}}, "https://a.EXAMPLE/", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // All six spellings are unset before the row's own are set, or a proxy configured on the
    // machine running the test would change the results.
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      env.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
    for (auto [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    EXPECT_EQ(ql::http::ProxyFor(c.url), c.want) << c.name;
  }
}

// Gives each test a temporary directory, an environment without proxy settings and a running peer
// that serves root().
class HttpTest : public ::testing::Test {
 protected:
  // The proxy variables are cleared first because the client takes its proxy from the environment;
  // a test that wants one sets it in a scope of its own. The root directory is made before the
  // peer that serves it starts.
  void SetUp() override {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      env_.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
    fs::create_directories(root());
    peer_ = ql::testhttp::HttpPeer::Start(dir_.Path() + "/peer", root(), dir_.Path() + "/config.json");
    ASSERT_TRUE(peer_) << "http peer did not start";
  }
  std::string root() const { return dir_.Path() + "/root"; }
  // Creates missing parent directories, so a name such as "d/image.dmg" works. The stream is a
  // temporary that closes at the end of the statement, so the file is complete before any request
  // for it.
  void Put(const std::string& name, const std::string& data) const {
    fs::create_directories(fs::path(root() + "/" + name).parent_path());
    std::ofstream(root() + "/" + name, std::ios::binary) << data;
  }
  // A client that accepts the peer's certificate through the test CA; a default-built one does
  // not.
  ql::http::Client Trusting(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    ql::http::Options o;
    o.caFile = peer_->CaFile();
    o.timeout = timeout;
    return ql::http::Client(o);
  }

  // Members are destroyed in reverse order, so the peer goes first, while the directory it serves
  // still exists.
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<ql::testhttp::HttpPeer> peer_;
};

TEST_F(HttpTest, GetAndTlsRoots) {
  Put("a.txt", "hello");
  auto client = Trusting();
  auto r = client.Get(ql::Context::Background(), peer_->Https() + "/a.txt", 1024);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");

  // The system's roots do not hold the test CA.
  ql::http::Client system;
  // Same URL and same peer as the call that just succeeded; only the roots differ, so the failure
  // comes from the certificate check. The message has to name the method and the URL.
  auto untrusted = system.Get(ql::Context::Background(), peer_->Https() + "/a.txt", 1024);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Message().find("Get \"" + peer_->Https() + "/a.txt\": "), std::string::npos)
      << untrusted.error().Message();

  auto missing = client.Get(ql::Context::Background(), peer_->Http() + "/nope", 1024);
  // A 404 is an answer from the server, so the call succeeds and the caller has to look at the
  // status.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // More than the cap fails instead of growing without bound.
  Put("big.bin", std::string(5000, 'b'));
  // The file has 5000 bytes against a cap of 4096. The call fails as a whole and does not hand
  // back a shortened body.
  auto big = client.Get(ql::Context::Background(), peer_->Http() + "/big.bin", 4096);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message().find("response body larger than 4096 bytes"), std::string::npos);
}

TEST_F(HttpTest, PostSendsBodyWithoutExpect) {
  peer_->SetConfig({{"tss", {{"status", 200}, {"reply_b64", "U1RBVFVTPTA="}}}});
  std::string body(1500 * 1024, 'q');  // large enough that curl would otherwise ask with Expect
  auto r = Trusting().Post(ql::Context::Background(), peer_->Https() + "/TSS/controller?action=2", body, 1024);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "STATUS=0");
  auto reqs = peer_->Requests();
  // One request only: the body went out in a single exchange, without a refused first attempt and
  // a repeat.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_FALSE(reqs[0]["headers"].contains("Expect"));
  // 1500 * 1024 gives "1536000": the length is announced up front, so the body is not sent
  // chunked.
  EXPECT_EQ(reqs[0]["headers"]["Content-Length"], std::to_string(body.size()));
}

TEST_F(HttpTest, Redirects) {
  Put("target.txt", "landed");
  const std::string https = peer_->Https(), http = peer_->Http();
  // Four redirects: from http up to https, from https down to http, to a scheme that is not
  // followed, and one that leads back to itself.
  peer_->SetConfig({{"redirect",
                     {{"/up", https + "/target.txt"},
                      {"/down", http + "/target.txt"},
                      {"/ftp", "ftp://127.0.0.1/x"},
                      {"/loop", http + "/loop"}}}});
  auto client = Trusting();
  auto up = client.Get(ql::Context::Background(), http + "/up", 1024);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->body, "landed");
  // The result carries the address that finally answered, not the one asked for.
  EXPECT_EQ(up->url, https + "/target.txt");

  // The client trusts this peer and the target exists, so the change of scheme alone is what gets
  // refused.
  auto down = client.Get(ql::Context::Background(), https + "/down", 1024);
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().Message().find("it leaves https for http"), std::string::npos) << down.error().Message();

  auto ftp = client.Get(ql::Context::Background(), http + "/ftp", 1024);
  ASSERT_FALSE(ftp);
  EXPECT_NE(ftp.error().Message().find("only http and https are followed"), std::string::npos);

  // Each hop here is allowed in itself, so only the limit on their number ends the chain.
  auto loop = client.Get(ql::Context::Background(), http + "/loop", 1024);
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Message().find("stopped after 10 redirects"), std::string::npos);
  // The refused hops were never requested.
  for (const auto& r : peer_->Requests()) EXPECT_NE(r.value("path", ""), "/x");
}

TEST_F(HttpTest, ProxyFromEnvironment) {
  Put("p.txt", "through the proxy");
  // images.test resolves nowhere: only the proxy (which sends everything to 127.0.0.1) reaches it.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(peer_->ProxyPort());
  {
    // Each block holds its own variable, which goes at the block's end, so the three calls do not
    // affect one another. This one uses the lower-case name and the next the upper-case one.
    ScopedEnv p("https_proxy", proxy);
    auto r = Trusting().Get(ql::Context::Background(),
                            "https://images.test:" + std::to_string(peer_->HttpsPort()) + "/p.txt", 1024);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, "through the proxy");
  }
  {
    ScopedEnv p("HTTP_PROXY", proxy);
    auto r = Trusting().Get(ql::Context::Background(), "http://images.test:" + std::to_string(peer_->HttpPort()) + "/p.txt", 1024);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, "through the proxy");
  }
  {
    // A loopback host goes direct even when the proxy is dead.
    ScopedEnv p("HTTPS_PROXY", "http://127.0.0.1:1");
    // The proxy named here is on port 1, where nothing is expected to listen, so a client that
    // tried it would fail.
    auto r = Trusting().Get(ql::Context::Background(), peer_->Https() + "/p.txt", 1024);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Keeps the requests that the peer recorded as having come through its proxy. The loopback call
  // went direct and adds none, which is why two are expected from three calls.
  std::vector<std::string> seen;
  for (const auto& r : peer_->Requests())
    if (r.contains("proxy")) seen.push_back(r["proxy"].get<std::string>() + " " + r["target"].get<std::string>());
  ASSERT_EQ(seen.size(), 2u);
  // For https the proxy is asked for a tunnel to host and port and sees no path; for http it
  // receives the full URL as the request's target.
  EXPECT_EQ(seen[0], "CONNECT images.test:" + std::to_string(peer_->HttpsPort()));
  EXPECT_EQ(seen[1], "GET http://images.test:" + std::to_string(peer_->HttpPort()) + "/p.txt");
}

TEST_F(HttpTest, TimeOutAndContextEndADrippingBody) {
  peer_->SetConfig({{"drip", {{"/drip", {{"size", 400}, {"interval", 0.1}}}}}});
  auto start = std::chrono::steady_clock::now();
  // The cap of 1 << 20 bytes, 1048576, is there to stay out of the way, so that time is what ends
  // the call.
  auto r = Trusting(std::chrono::milliseconds(1000)).Get(ql::Context::Background(), peer_->Http() + "/drip", 1 << 20);
  ASSERT_FALSE(r);
  // The limit covers the whole exchange, so a body that keeps arriving bit by bit does not extend
  // it. Callers can recognise the case by the wrapped error and need not read the text.
  EXPECT_TRUE(ql::Is(r.error(), ql::ErrDeadlineExceeded())) << r.error().Message();
  EXPECT_NE(r.error().Message().find("time-out of 1s for the whole exchange exceeded"), std::string::npos)
      << r.error().Message();
  // Far above the 1 s limit, to leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  // The caller's context ends the call, well before the client's own time-out.
  auto [ctx, cancel] = ql::WithCancel(ql::Context::Background());
  // The thread holds its own copy of the cancel function and calls it while the download below is
  // under way.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  start = std::chrono::steady_clock::now();
  // With 120 s for the client's own limit, only the cancellation can end this call within the 20 s
  // checked below.
  auto d = Trusting(std::chrono::seconds(120)).DownloadToFile(ctx, peer_->Http() + "/drip", dir_.Path() + "/out");
  // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(d);
  EXPECT_TRUE(ql::Is(d.error(), ql::ErrCanceled())) << d.error().Message();
  EXPECT_EQ(d.error().Message(), "Get \"" + peer_->Http() + "/drip\": context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The download had begun when it was cancelled, and what had arrived must not stay on disk.
  EXPECT_FALSE(fs::exists(dir_.Path() + "/out"));
}

TEST_F(HttpTest, DownloadStreamsToFileWithProgress) {
  std::string data;
  // The repeating alphabet makes errors visible: a lost or doubled piece shifts the letters after
  // it unless its length is a multiple of 26.
  for (int i = 0; i < 300000; ++i) data += char('a' + i % 26);
  Put("d/image.dmg", data);
  const fs::path out = dir_.Path() + "/image.dmg";
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  auto r = Trusting().DownloadToFile(ql::Context::Background(), peer_->Https() + "/d/image.dmg", out,
                                     [&](uint64_t done, uint64_t total) { seen.emplace_back(done, total); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(ReadFile(out), data);
  // Has to stop the test here, because back() on an empty vector is undefined.
  ASSERT_FALSE(seen.empty());
  // The last report must say 300000 of 300000, so a progress bar ends full.
  EXPECT_EQ(seen.back(), std::make_pair(uint64_t(data.size()), uint64_t(data.size())));
  // Strictly growing: no report repeats the count of the one before or falls behind it.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);

  // A download larger than the client takes fails and leaves no file.
  ql::http::Options capped;
  capped.caFile = peer_->CaFile();
  // A third of the file's 300000 bytes, so the limit is hit in the middle of the transfer.
  capped.maxFileBytes = 100000;
  auto big = ql::http::Client(capped).DownloadToFile(ql::Context::Background(), peer_->Https() + "/d/image.dmg", out);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "Get \"" + peer_->Https() + "/d/image.dmg\": response body larger than 100000 bytes");
  // The path still held the complete file from the first download, so a failed download also does
  // away with what was there before.
  EXPECT_FALSE(fs::exists(out));

  // Any other status writes nothing.
  const fs::path none = dir_.Path() + "/none";
  auto missing = Trusting().DownloadToFile(ql::Context::Background(), peer_->Https() + "/d/missing", none);
  ASSERT_TRUE(missing);
  // As with Get, the status is handed back as a result; the error page's body does not end up in
  // the target file.
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(fs::exists(none));
}

TEST_F(HttpTest, DownloadCutOffHalfWayThenRetried) {
  std::string data(200000, 'z');
  // One odd byte breaks the uniform content, so data written at the wrong offset would show in the
  // comparison.
  data[123] = 'y';
  Put("cut.bin", data);
  // The peer breaks off this path once, so the first call meets the cut and the second gets the
  // whole file.
  peer_->SetConfig({{"cut_once", {"/cut.bin"}}});
  const fs::path out = dir_.Path() + "/cut.bin";
  auto first = Trusting().DownloadToFile(ql::Context::Background(), peer_->Http() + "/cut.bin", out);
  ASSERT_FALSE(first);
  EXPECT_FALSE(fs::exists(out)) << "a partial file was left behind";
  // The same client settings, URL and target as before: after a cut, a caller can simply repeat
  // the call without cleaning up first.
  auto second = Trusting().DownloadToFile(ql::Context::Background(), peer_->Http() + "/cut.bin", out);
  ASSERT_TRUE(second) << second.error().Message();
  // Compares the whole content, so a retry that appended to or mixed with the first part would be
  // caught.
  EXPECT_EQ(ReadFile(out), data);
}

}  // namespace
