// Every route of the tunnel-information interface, with Python's http.client as the client.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ios/tunnel/tunnel_info.h"
#include "platform/base/log.h"
#include "platform/http/http.h"
#include "tests/ios/tunnel/fakes.h"
#include "tests/support/peer/peer.h"
#include "tests/support/sim/env.h"

namespace ios::tunnel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json Ask(int port, const json& requests) {
  auto p = ql::testpeer::StartPython("tests/ios/tunnel/info_client.py", {std::to_string(port), requests.dump()});
  if (!p) return json{{"error", p.error().Message()}};
  auto line = p->ReadLine(30000);
  if (!line) return json{{"error", p->Stderr()}};
  return json::parse(*line);
}

// Header names as sent, in order, without the date and connection bookkeeping.
json Headers(const json& answer) {
  json out = json::array();
  for (const auto& h : answer["headers"]) {
    const std::string name = h[0];
    if (name == "Keep-Alive" || name == "Connection") continue;
    out.push_back(h);
  }
  return out;
}

const json kEmpty = json::array({json::array({"Content-Length", "0"})});
json Typed(const std::string& type, size_t length) {
  return json::array({json::array({"Content-Length", std::to_string(length)}), json::array({"Content-Type", type})});
}

class InfoServer : public ::testing::Test {
 protected:
  void SetUp() override {
    starter_ = std::make_shared<FakeStarter>();
    lister_ = std::make_shared<FakeLister>();
    manager_ = std::make_shared<TunnelManager>(PairRecordManager{}, true, starter_, lister_, Version175);
    TunnelInfoServer::Options options;
    options.exitProcess = [this] { exited_.Fire(); };
    auto s = TunnelInfoServer::Listen(manager_, 0, options);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    serving_ = std::thread([this] { served_ = server_->Serve(); });
  }
  void TearDown() override {
    server_->Stop();
    serving_.join();
    EXPECT_TRUE(served_) << served_.error().Message();
  }
  int Port() const { return server_->Port(); }

  ql::testsim::ScopedEnv port_{"TETHERKIT_AGENT_PORT", std::nullopt};
  std::shared_ptr<FakeStarter> starter_;
  std::shared_ptr<FakeLister> lister_;
  std::shared_ptr<TunnelManager> manager_;
  ql::Signal exited_;  // outlives the server, whose shutdown task fires it
  std::unique_ptr<TunnelInfoServer> server_;
  std::thread serving_;
  ql::Status served_;
};

TEST_F(InfoServer, BeforeTheFirstPassAndWithNoDevices) {
  json r = Ask(Port(), json::array({{{"path", "/ready"}}, {{"path", "/health"}}, {{"path", "/tunnels"}},
                                    {{"method", "POST"}, {"path", "/health"}}}));
  ASSERT_EQ(r.size(), 4u) << r.dump();
  EXPECT_EQ(r[0]["status"], 503);
  EXPECT_EQ(Headers(r[0]), kEmpty);
  EXPECT_EQ(r[0]["body"], "");
  EXPECT_EQ(r[1]["status"], 200);
  EXPECT_EQ(Headers(r[1]), kEmpty);
  EXPECT_EQ(r[2]["status"], 200);
  EXPECT_EQ(Headers(r[2]), Typed("application/json", 3));
  EXPECT_EQ(r[2]["body"], "[]\n");
  EXPECT_EQ(r[3]["status"], 200);

  ASSERT_TRUE(manager_->UpdateTunnels(ql::Background()));
  r = Ask(Port(), json::array({{{"path", "/ready"}}, {{"method", "DELETE"}, {"path", "/ready"}}}));
  EXPECT_EQ(r[0]["status"], 200);
  EXPECT_EQ(Headers(r[0]), kEmpty);
  EXPECT_EQ(r[1]["status"], 200);
}

TEST_F(InfoServer, TunnelRoutes) {
  starter_->closeFailing = {"dev-b"};
  lister_->Set({"dev-a", "dev-b"});
  ASSERT_TRUE(manager_->UpdateTunnels(ql::Background()));
  const std::string a = R"({"address":"fd00::1","rsdPort":0,"udid":"dev-a","userspaceTun":true,"userspaceTunPort":60106})";
  const std::string b = R"({"address":"fd00::2","rsdPort":0,"udid":"dev-b","userspaceTun":true,"userspaceTunPort":60107})";
  json r = Ask(Port(), json::array({
                           {{"path", "/tunnels"}},
                           {{"path", "/tunnel/dev-a"}},
                           {{"path", "/tunnel/"}},
                           {{"path", "/tunnel/nobody"}},
                           {{"method", "DELETE"}, {"path", "/tunnel/nobody"}},
                           {{"method", "PUT"}, {"path", "/tunnel/dev-a"}},
                           {{"method", "DELETE"}, {"path", "/tunnel/dev-b"}},
                           {{"method", "DELETE"}, {"path", "/tunnel/dev-a"}},
                           {{"path", "/tunnel/dev-a"}},
                           {{"path", "/elsewhere"}},
                           {{"path", "/tunnels/"}},
                       }));
  ASSERT_EQ(r.size(), 11u) << r.dump();
  EXPECT_EQ(r[0]["status"], 200);
  EXPECT_EQ(r[0]["body"], "[" + a + "," + b + "]\n");
  EXPECT_EQ(Headers(r[0]), Typed("application/json", a.size() + b.size() + 4));
  EXPECT_EQ(r[1]["status"], 200);
  EXPECT_EQ(r[1]["body"], a + "\n");
  EXPECT_EQ(Headers(r[1]), Typed("application/json", a.size() + 1));
  // Nothing after the prefix: nothing written.
  EXPECT_EQ(r[2]["status"], 200);
  EXPECT_EQ(Headers(r[2]), kEmpty);
  // Unknown: 404 with a lone line end, whatever the method.
  for (int i : {3, 4}) {
    EXPECT_EQ(r[i]["status"], 404) << i;
    EXPECT_EQ(r[i]["body"], "\n") << i;
    EXPECT_EQ(Headers(r[i]), Typed("text/plain; charset=utf-8", 1)) << i;
  }
  // Another method: 200, nothing done.
  EXPECT_EQ(r[5]["status"], 200);
  EXPECT_EQ(Headers(r[5]), kEmpty);
  // A failing close: 500 with its text; the record is gone all the same.
  EXPECT_EQ(r[6]["status"], 500);
  EXPECT_EQ(r[6]["body"], "close dev-b: broken pipe\n");
  EXPECT_EQ(Headers(r[6]), Typed("text/plain; charset=utf-8", 25));
  EXPECT_EQ(r[7]["status"], 200);
  EXPECT_EQ(Headers(r[7]), kEmpty);
  EXPECT_EQ(r[8]["status"], 404);
  EXPECT_EQ(r[9]["status"], 404);
  EXPECT_EQ(r[9]["body"], "404 page not found\n");
  EXPECT_EQ(r[10]["status"], 404);
  EXPECT_TRUE(manager_->ListTunnels()->empty());
  EXPECT_EQ(*starter_->closeCounts["dev-a"], 1);

  // The device, still attached, gets a new tunnel with the next proxy port.
  ASSERT_TRUE(manager_->UpdateTunnels(ql::Background()));
  auto again = manager_->FindTunnel("dev-a");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->UserspaceTUNPort, 60108);

  // The client of the application reads it back.
  auto t = TunnelInfoForDevice(ql::Background(), "dev-a", "127.0.0.1", Port());
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->UserspaceTUNPort, 60108);
  EXPECT_FALSE(t->HasCloser());
  // A device without a tunnel, never seen or unplugged: the route's 404 is no tunnel, not a failure.
  lister_->Set({"dev-a"});
  ASSERT_TRUE(manager_->UpdateTunnels(ql::Background()));
  for (const char* udid : {"nobody", "dev-b"}) {
    auto none = TunnelInfoForDevice(ql::Background(), udid, "127.0.0.1", Port());
    ASSERT_FALSE(none) << udid;
    EXPECT_TRUE(ql::Is(none.error(), ErrNoTunnel())) << udid;
    EXPECT_EQ(none.error().Message(), "TunnelInfoForDevice: no tunnel for this device") << udid;
  }
}

// A web page can neither read the table nor end the program: requests a browser marks as
// cross-site, or sent to a name that is not this machine's loopback, are refused.
TEST_F(InfoServer, RefusesCrossSiteAndForeignHosts) {
  lister_->Set({"dev-a"});
  ASSERT_TRUE(manager_->UpdateTunnels(ql::Background()));
  const std::string self = "127.0.0.1:" + std::to_string(Port());
  struct Case {
    json headers;
    int status;
  };
  const Case cases[] = {
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "http://" + self + ".evil.example"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
      {{{"Host", "evil.example:" + std::to_string(Port())}}, 403},
      {{{"Host", "127.0.0.1.evil.example"}}, 403},
      {{{"Host", "localhost:" + std::to_string(Port())}}, 200},
      {{{"Host", "[::1]:" + std::to_string(Port())}}, 200},
      {{{"Host", "127.0.0.2"}}, 200},
      {{{"Origin", "http://" + self}, {"Sec-Fetch-Site", "same-origin"}}, 200},
  };
  for (const char* path : {"/tunnels", "/shutdown"}) {
    json requests = json::array();
    for (const Case& c : cases)
      if (c.status == 403 || std::string(path) == "/tunnels") requests.push_back({{"path", path}, {"headers", c.headers}});
    json r = Ask(Port(), requests);
    ASSERT_EQ(r.size(), requests.size()) << r.dump();
    for (size_t i = 0; i < r.size(); ++i) {
      const int want = std::string(path) == "/shutdown" ? 403 : cases[i].status;
      EXPECT_EQ(r[i]["status"], want) << path << " " << requests[i]["headers"].dump();
      if (want == 403) {
        EXPECT_EQ(r[i]["body"].get<std::string>().rfind("forbidden: ", 0), 0u) << r[i].dump();
      }
    }
  }
  // No refused shutdown closed anything.
  EXPECT_EQ(*starter_->closeCounts["dev-a"], 0);
  EXPECT_FALSE(exited_.WaitFor(1200ms));
}

TEST_F(InfoServer, ShutdownClosesTheManagerAndEndsLater) {
  starter_->closeFailing = {"dev-a"};
  lister_->Set({"dev-a"});
  ASSERT_TRUE(manager_->UpdateTunnels(ql::Background()));
  ql::log::Capture cap(ql::log::Sink::kStderr);
  const auto start = std::chrono::steady_clock::now();
  json r = Ask(Port(), json::array({{{"method", "POST"}, {"path", "/shutdown"}}}));
  ASSERT_EQ(r.size(), 1u) << r.dump();
  EXPECT_EQ(r[0]["status"], 200);
  EXPECT_EQ(r[0]["body"], "shutting down in 1 second...");
  EXPECT_EQ(Headers(r[0]), Typed("text/plain; charset=utf-8", 28));
  EXPECT_EQ(*starter_->closeCounts["dev-a"], 1);
  bool logged = false;
  for (const auto& w : cap.Writes())
    logged |= w.find("level=error msg=\"failed to close tunnel managerclose dev-a: broken pipe\"") != std::string::npos;
  EXPECT_TRUE(logged);
  ASSERT_TRUE(exited_.WaitFor(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  // The records stay listed until the process ends.
  EXPECT_EQ(manager_->ListTunnels()->size(), 1u);
}

TEST_F(InfoServer, ListensOnLoopbackOnlyAndATakenPortFails) {
  // /proc/net/tcp: the listening socket's local address is 127.0.0.1 (0100007F).
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  const std::string want = fmt::format("0100007F:{:04X} 00000000:0000 0A", Port());
  bool found = false;
  while (std::getline(tcp, line)) found |= line.find(want) != std::string::npos;
  EXPECT_TRUE(found) << want;

  auto second = TunnelInfoServer::Listen(manager_, Port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), fmt::format("ServeTunnelInfo: failed to start http server: listen tcp "
                                                  "127.0.0.1:{}: Address already in use",
                                                  Port()));
}

// The real exit path, in a process of its own: 200, then exit status 0 about a second later,
// also when closing a tunnel failed.
TEST(InfoServerProcess, ShutdownEndsTheProcessWithStatusZero) {
  auto helper = ql::testpeer::PeerProcess::Start({QL_BINARY_DIR "/tests/ios/tunnel/ios_tunnel_info_helper"});
  ASSERT_TRUE(helper) << helper.error().Message();
  auto portLine = helper->ReadLine(10000);
  ASSERT_TRUE(portLine) << helper->Stderr();
  const int port = std::stoi(*portLine);
  // The helper prints its port just before it listens.
  json health;
  for (int i = 0; i < 100; ++i) {
    health = Ask(port, json::array({{{"path", "/health"}}}));
    if (health[0].contains("status")) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(health[0]["status"], 200) << health.dump();

  json r = Ask(port, json::array({{{"path", "/shutdown"}}}));
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_EQ(r[0]["status"], 200) << r.dump();
  EXPECT_EQ(r[0]["body"], "shutting down in 1 second...");
  const int status = helper->Wait(5000);
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(status, 0) << helper->Stderr();
  EXPECT_GE(ended - answered, 700ms);  // the answer itself came some time after the handler ran
  EXPECT_LE(ended - answered, 3s);
  EXPECT_NE(helper->Stderr().find("level=error msg=\"failed to stop tunnelclose dev-x: broken pipe\" udid=dev-x\n"),
            std::string::npos)
      << helper->Stderr();
  EXPECT_NE(helper->Stderr().find("level=error msg=\"failed to close tunnel managerclose dev-x: broken pipe\"\n"),
            std::string::npos)
      << helper->Stderr();
}

// A raw connection for the peers no HTTP client plays: one that sends a body the server must not
// read, one that stays silent, one that trickles, one that never reads the answers.
class RawPeer {
 public:
  explicit RawPeer(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  bool Connected() const { return connected_; }

  // Sends `head`, then `bodyBytes` bytes of `fill` (cut into 64 KiB writes), reading whatever the
  // server answers meanwhile, as a browser does; stops when the server ends the connection.
  // Returns the body bytes the kernel took.
  uint64_t SendStreaming(std::string_view head, uint64_t bodyBytes, char fill = 'a') {
    const std::string chunk(64 * 1024, fill);
    std::string pending(head);
    uint64_t queued = 0, sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!closed_ && (!pending.empty() || queued < bodyBytes) && std::chrono::steady_clock::now() < deadline) {
      if (pending.empty()) {
        const uint64_t n = std::min<uint64_t>(chunk.size(), bodyBytes - queued);
        pending.assign(chunk, 0, n);
        queued += n;
      }
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) Drain();
      if (!closed_ && (p.revents & POLLOUT)) {
        const ssize_t n = ::send(fd_, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          pending.erase(0, size_t(n));
          sent += uint64_t(n);
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) closed_ = true;
      }
    }
    return sent > head.size() ? sent - head.size() : 0;
  }
  bool Send(std::string_view bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
  // Reads until the server ends the connection or `wait` passes; true when it ended it.
  bool WaitClosed(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) > 0) Drain();
    }
    return closed_;
  }
  // Reads until `count` answers' heads have arrived (or the connection ends, or 10 s pass).
  void WaitAnswers(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!closed_ && Statuses().size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) Drain();
    }
  }
  // The status codes of the answers so far, in order.
  std::vector<int> Statuses() const {
    std::vector<int> out;
    for (size_t at = received_.find("HTTP/1.1 "); at != std::string::npos; at = received_.find("HTTP/1.1 ", at + 1))
      out.push_back(std::atoi(received_.c_str() + at + 9));
    return out;
  }
  const std::string& Received() const { return received_; }
  bool Closed() const { return closed_; }

 private:
  void Drain() {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buf, size_t(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) closed_ = true;
      return;
    }
  }

  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

// Connections to the listener on 127.0.0.1:port that the server has not accepted yet (the
// listener's receive queue in /proc/net/tcp).
int UnacceptedConnections(int port) {
  std::ifstream tcp("/proc/net/tcp");
  const std::string listener = fmt::format("0100007F:{:04X} 00000000:0000 0A ", port);
  for (std::string line; std::getline(tcp, line);)
    if (const size_t at = line.find(listener); at != std::string::npos)
      return std::stoi(line.substr(at + listener.size() + 9, 8), nullptr, 16);
  return -1;
}

// Peak resident memory of this process since the last reset (VmHWM), and its reset.
size_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return size_t(std::stoull(line.substr(6))) * 1024;
  return 0;
}
void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Bodies no route takes are refused with 413 before they are read, and the connection ends, so
// the unread body is never taken for the next request; heads are capped the same way. The peer
// keeps its connection alive and goes on sending, as a browser does.
TEST_F(InfoServer, RefusesLargeBodiesAndHeadsWithoutReadingThem) {
  lister_->Set({"dev-a"});
  ASSERT_TRUE(manager_->UpdateTunnels(ql::Background()));
  constexpr uint64_t kBig = uint64_t(64) << 20;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(Port()) + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"a cross-site shutdown with a large body",
       "POST /shutdown HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\nConnection: keep-alive\r\n" +
           "Content-Length: " + std::to_string(kBig) + "\r\n\r\n",
       413},
      {"a body just over the cap",
       "POST /health HTTP/1.1\r\n" + host + "Content-Length: 4097\r\n\r\n", 413},
      {"a length that is no number", "POST /health HTTP/1.1\r\n" + host + "Content-Length: 12abc\r\n\r\n", 400},
      {"a chunked body", "POST /health HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n1000000\r\n", 413},
      {"a header line without an end", "GET /health HTTP/1.1\r\n" + host + "X-Pad: ", 431},
      {"a request line without an end", "GET /health", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(Port());
    ASSERT_TRUE(peer.Connected());
    ResetPeakResident();
    const size_t before = PeakResidentBytes();
    const uint64_t sent = peer.SendStreaming(c.head, kBig);
    EXPECT_TRUE(peer.WaitClosed(10s)) << "the server kept the connection";
    // The kernel's counts are a few pages off, so the peak may even read below the start.
    const long long grown = static_cast<long long>(PeakResidentBytes()) - static_cast<long long>(before);
    EXPECT_LT(grown, 16ll << 20) << "peak resident memory grew by " << (grown >> 20) << " MiB";
    EXPECT_LT(sent, kBig / 2);
    // A peer still sending when the server closes gets a reset, which may overtake the answer
    // the server wrote before it (whether it does is the two kernels' race): then no status.
    const std::vector<int> statuses = peer.Statuses();
    EXPECT_TRUE(statuses == std::vector<int>{c.status} || statuses.empty())
        << "wanted " << c.status << ", got: " << peer.Received().substr(0, 300);
  }
  // Nothing was shut down, and the interface still answers.
  EXPECT_EQ(*starter_->closeCounts["dev-a"], 0);
  json r = Ask(Port(), json::array({{{"path", "/health"}}}));
  EXPECT_EQ(r[0]["status"], 200) << r.dump();
}

// A small body is read and dropped: the next request on the kept connection is parsed as sent.
TEST_F(InfoServer, SmallBodiesAreDroppedAndTheConnectionGoesOn) {
  RawPeer peer(Port());
  ASSERT_TRUE(peer.Connected());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(Port()) + "\r\n";
  ASSERT_TRUE(peer.Send("POST /health HTTP/1.1\r\n" + host + "Content-Length: 4096\r\n\r\n" + std::string(4096, 'x') +
                        "DELETE /ready HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello" +
                        "GET /nowhere HTTP/1.1\r\n" + host + "\r\n"));
  peer.WaitAnswers(3);
  EXPECT_EQ(peer.Statuses(), (std::vector<int>{200, 503, 404})) << peer.Received();
  EXPECT_FALSE(peer.Closed());
}

// Idle and slow peers cannot hold the interface: "/ready" and "/tunnel/<udid>" still answer while
// 64 of them are connected, and each of them is dropped, the silent ones after the keep-alive
// time, the trickling ones after the request's. (The answer takes milliseconds; the client's 5 s
// leaves room for the sanitizer builds on a loaded machine.)
TEST_F(InfoServer, IdleAndSlowPeersDoNotStarveTheInterface) {
  lister_->Set({"dev-a"});
  ASSERT_TRUE(manager_->UpdateTunnels(ql::Background()));
  enum Kind { kSilent, kTrickling, kNotReading };
  for (Kind kind : {kSilent, kTrickling, kNotReading}) {
    SCOPED_TRACE(kind == kSilent ? "silent" : kind == kTrickling ? "trickling" : "not reading");
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 64; ++i) {
      peers.push_back(std::make_unique<RawPeer>(Port()));
      ASSERT_TRUE(peers.back()->Connected());
      if (kind == kNotReading)
        for (int j = 0; j < 5; ++j) peers.back()->Send("GET /tunnels HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    // Held open: the server has taken them all.
    for (int i = 0; i < 200 && UnacceptedConnections(Port()) != 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(UnacceptedConnections(Port()), 0);
    // The trickling peers send one byte of a header that never ends, every 100 ms.
    ql::Signal stopTrickle;
    std::thread trickle([&] {
      if (kind != kTrickling) return;
      for (int i = 0; i < 64; ++i) peers[i]->Send("GET /tunnels HTTP/1.1\r\nX: ");
      while (!stopTrickle.WaitFor(100ms))
        for (auto& p : peers) p->Send("x");
    });

    ql::http::Options options;
    options.timeout = 5s;
    ql::http::Client client(options);
    const auto start = std::chrono::steady_clock::now();
    auto ready = client.Get(ql::Background(), fmt::format("http://127.0.0.1:{}/ready", Port()), 1024);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(ready && ready->status == 200) << (ready ? std::to_string(ready->status) : ready.error().Message());
    std::printf("/ready with 64 %s peers: %lld ms\n",
                kind == kSilent ? "silent" : kind == kTrickling ? "trickling" : "non-reading",
                static_cast<long long>(took.count()));
    auto t = TunnelInfoForDevice(ql::Background(), "dev-a", "127.0.0.1", Port());
    EXPECT_TRUE(t) << t.error().Message();

    for (auto& p : peers) EXPECT_TRUE(p->WaitClosed(10s));
    stopTrickle.Fire();
    trickle.join();
  }
}

// Four local processes hold 72 connections that each send one byte, and open every connection
// the server drops again at once: the application's own client is still answered. The newest
// connection is dropped last, so each request is read and answered before its turn comes.
TEST_F(InfoServer, ReopenedOneBytePeersDoNotShutTheApplicationOut) {
  lister_->Set({"dev-a"});
  ASSERT_TRUE(manager_->UpdateTunnels(ql::Background()));
  std::vector<ql::testpeer::PeerProcess> hogs;
  for (int i = 0; i < 4; ++i) {
    auto p = ql::testpeer::StartPython("tests/ios/tunnel/hog_peer.py", {std::to_string(Port()), "18", "47"});
    ASSERT_TRUE(p) << p.error().Message();
    hogs.push_back(std::move(*p));
  }
  for (auto& h : hogs) {
    auto line = h.ReadLine(30000);
    ASSERT_TRUE(line && *line == "ready") << h.Stderr();
  }
  int answered = 0;
  std::string failure;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    auto t = TunnelInfoForDevice(ql::Background(), "dev-a", "127.0.0.1", Port());
    if (t && t->Udid == "dev-a")
      ++answered;
    else
      failure = t ? "another record: " + t->Udid : t.error().Message();
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(answered, 19) << "last failure: " << failure;
  std::string reopened;
  for (auto& h : hogs) {
    h.CloseStdin();
    auto line = h.ReadLine(10000);
    reopened += " " + (line ? *line : h.Stderr());
  }
  std::printf("%d of 20 answered in %lld ms beside 72 one-byte peers;%s\n", answered,
              static_cast<long long>(took.count()), reopened.c_str());
}

}  // namespace
}  // namespace ios::tunnel

namespace ios::tunnel {
namespace {

// A server that was bound but never served, or served and stopped, gives its port back.
TEST(InfoServerLifetime, StoppedOrUnservedServerReleasesItsPort) {
  auto manager = std::make_shared<TunnelManager>(PairRecordManager{}, true, std::make_shared<FakeStarter>(),
                                                 std::make_shared<FakeLister>(), Version175);
  int port = 0;
  {
    auto s = TunnelInfoServer::Listen(manager, 0);
    ASSERT_TRUE(s) << s.error().Message();
    port = (*s)->Port();
  }
  auto again = TunnelInfoServer::Listen(manager, port);
  ASSERT_TRUE(again) << again.error().Message();
  std::thread serving([&] { EXPECT_TRUE((*again)->Serve()); });
  json r = Ask(port, json::array({{{"path", "/health"}}}));
  EXPECT_EQ(r[0]["status"], 200) << r.dump();
  (*again)->Stop();
  serving.join();
  again->reset();
  auto third = TunnelInfoServer::Listen(manager, port);
  EXPECT_TRUE(third) << third.error().Message();
}

// Stopping ends the connections that wait for a request at once, silent or half sent, instead of
// waiting out their time.
TEST(InfoServerLifetime, StopEndsWaitingConnectionsAtOnce) {
  auto manager = std::make_shared<TunnelManager>(PairRecordManager{}, true, std::make_shared<FakeStarter>(),
                                                 std::make_shared<FakeLister>(), Version175);
  auto s = TunnelInfoServer::Listen(manager, 0);
  ASSERT_TRUE(s) << s.error().Message();
  auto& server = *s;
  std::thread serving([&] { EXPECT_TRUE(server->Serve()); });
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 8; ++i) {
    peers.push_back(std::make_unique<RawPeer>(server->Port()));
    if (i % 2) peers.back()->Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  for (int i = 0; i < 200 && UnacceptedConnections(server->Port()) != 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);  // each connection's task is waiting
  const auto start = std::chrono::steady_clock::now();
  server->Stop();
  serving.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);  // the waits are 2 s
  for (auto& p : peers) EXPECT_TRUE(p->WaitClosed(1s));
}

}  // namespace
}  // namespace ios::tunnel
