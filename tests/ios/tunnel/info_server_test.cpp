// Every route of the tunnel-information interface, with Python's http.client as the client.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ios/tunnel/tunnel_info.h"
#include "platform/base/log.h"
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
  auto unknown = TunnelInfoForDevice(ql::Background(), "nobody", "127.0.0.1", Port());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message().rfind("TunnelInfoForDevice: failed to parse response: ", 0), 0u);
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

}  // namespace
}  // namespace ios::tunnel
