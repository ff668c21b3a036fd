// Deadlines through the device link: a daemon or device that never answers ends every waiting
// call with the context's error, leaves no thread or descriptor behind, and never holds up
// closing a connection.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "ios/lockdown.h"
#include "ios/usbmux.h"
#include "platform/net/net.h"
#include "platform/tls/tls.h"
#include "tests/support/sim/service_fixture.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::milliseconds(300);
// Generous: the calls end at about the deadline; the bound only catches a call that waits on.
constexpr auto kBound = std::chrono::seconds(10);

size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

struct Counts {
  size_t threads = 0;
  size_t fds = 0;
  bool operator==(const Counts&) const = default;
};

Counts Now() { return {CountEntries("/proc/self/task"), CountEntries("/proc/self/fd")}; }

// Waits (up to the bound) for the counts to come back: a thread that ends a context may still be
// on its way out.
Counts SettleTo(const Counts& want) {
  Counts c = Now();
  for (auto until = Clock::now() + kBound; !(c == want) && Clock::now() < until; c = Now())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return c;
}

class DeadlineTest : public ql::testsim::ServiceTest {
 protected:
  // Runs `call` under a fresh 300 ms deadline on another thread; expects it to end within the
  // bound with an error that is the deadline. Returns the error text.
  std::string ExpectDeadline(const std::function<ql::Status(const ql::Context&)>& call) {
    auto done = std::async(std::launch::async, [call] {
      auto [ctx, cancel] = ql::WithTimeout(ql::Background(), kDeadline);
      return call(ctx);
    });
    if (done.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not end within the bound";
      sim_->Stop();  // closes the daemon's sockets, so the stuck call returns
      (void)done.get();
      return "";
    }
    auto st = done.get();
    if (st) {
      ADD_FAILURE() << "the call succeeded";
      return "";
    }
    EXPECT_TRUE(ql::Is(st.error(), ql::ErrDeadlineExceeded())) << st.error().Message();
    return st.error().Message();
  }
};

// One device with a service that never answers, and a hang fault on `request` (none when empty).
json Hang(const std::string& layer, const std::string& request, json select = json::object()) {
  json scenario = {{"devices", json::array({{{"services", {{"com.quay.silent", {{"ssl", true}}}}}}})}};
  if (!request.empty()) {
    select["hang"] = true;
    scenario["faults"] = {{layer, {{request, select}}}};
  }
  return scenario;
}

template <typename T>
ql::Status Drop(ql::Result<T> r) {
  if (!r) return ql::Fail(std::move(r).error());
  return {};
}

struct HangCase {
  std::string name;
  json scenario;
  std::function<ql::Status(const ql::Context&, const ios::DeviceEntry&)> call;
  // How the error text ends: the call's own text in front of the context's error. Calls that first
  // run a TLS handshake pin only the context's part: a slow machine may reach the deadline there.
  std::string text;
};

TEST_F(DeadlineTest, EveryWaitingCallEndsWithTheDeadline) {
  const std::vector<HangCase> cases = {
      {"ListDevices", Hang("usbmux", "ListDevices"),
       [](const ql::Context& ctx, const ios::DeviceEntry&) { return Drop(ios::ListDevices(ctx)); },
       "Failed getting devicelist: context deadline exceeded"},
      {"ReadPairRecord", Hang("usbmux", "ReadPairRecord"),
       [](const ql::Context& ctx, const ios::DeviceEntry& d) {
         return Drop(ios::ReadPairRecord(ctx, d.Properties.SerialNumber));
       },
       "Error reading PairRecord: context deadline exceeded"},
      {"Connect", Hang("usbmux", "Connect", {{"port", 62078}}),
       [](const ql::Context& ctx, const ios::DeviceEntry& d) {
         return Drop(ios::ConnectLockdownWithSession(ctx, d));
       },
       "Lockdown connection failed with: context deadline exceeded"},
      {"StartSession", Hang("lockdown", "StartSession"),
       [](const ql::Context& ctx, const ios::DeviceEntry& d) {
         return Drop(ios::ConnectLockdownWithSession(ctx, d));
       },
       "StartSession failed: {EnableSessionSSL:false Request: SessionID: Error:} error: context deadline exceeded"},
      {"GetValues", Hang("lockdown", "GetValue"),
       [](const ql::Context& ctx, const ios::DeviceEntry& d) { return Drop(ios::GetValues(ctx, d)); },
       "context deadline exceeded"},
      {"GetValuesPlist", Hang("lockdown", "GetValue"),
       [](const ql::Context& ctx, const ios::DeviceEntry& d) { return Drop(ios::GetValuesPlist(ctx, d)); },
       "context deadline exceeded"},
      {"GetProductVersion", Hang("lockdown", "GetValue", {{"key", "ProductVersion"}}),
       [](const ql::Context& ctx, const ios::DeviceEntry& d) { return Drop(ios::GetProductVersion(ctx, d)); },
       "context deadline exceeded"},
      {"StartService", Hang("lockdown", "StartService"),
       [](const ql::Context& ctx, const ios::DeviceEntry& d) {
         return Drop(ios::StartService(ctx, d, "com.quay.silent"));
       },
       "context deadline exceeded"},
      {"ConnectToService", Hang("lockdown", "StartService"),
       [](const ql::Context& ctx, const ios::DeviceEntry& d) {
         return Drop(ios::ConnectToService(ctx, d, "com.quay.silent"));
       },
       "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Start(c.scenario));
    const auto device = ReadyEntry();
    // Once, so that lasting threads (the deadline timer) and lazily opened files are counted.
    { auto [warm, cancel] = ql::WithTimeout(ql::Background(), std::chrono::hours(1)); }
    const Counts before = Now();
    const std::string text = ExpectDeadline([&](const ql::Context& ctx) { return c.call(ctx, device); });
    EXPECT_TRUE(text.ends_with(c.text)) << text;
    const Counts after = SettleTo(before);
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.fds, before.fds);
    sim_.reset();
    env_.reset();
  }
}

TEST_F(DeadlineTest, ServiceThatNeverAnswersEndsTheFramedRead) {
  // The framed read over the service's TLS connection waits on a service that answers nothing.
  ASSERT_NO_FATAL_FAILURE(Start(Hang("", "")));
  auto conn = ios::ConnectToService(ql::Background(), ReadyEntry(), "com.quay.silent");
  ASSERT_TRUE(conn) << conn.error().Message();
  auto rw = ios::NewPlistCodecReadWriter((*conn)->Reader(), (*conn)->Writer());
  const Counts before = Now();
  const std::string text = ExpectDeadline([&](const ql::Context& ctx) -> ql::Status {
    TRY(rw.Write(ctx, ql::plist::Dict{{"Command", ql::plist::Value("Hello")}}));
    ql::plist::Value reply;
    return rw.Read(ctx, reply);
  });
  EXPECT_EQ(text, "Read: failed to read message length: context deadline exceeded");
  EXPECT_EQ(SettleTo(before), before);
  // The request went out before the wait.
  auto received = [](const std::vector<json>& l) {
    for (const auto& e : l)
      if (e.value("layer", "") == "service" && e.contains("data")) return true;
    return false;
  };
  EXPECT_TRUE(received(sim_->WaitForLog(received)));
}

TEST_F(DeadlineTest, DestroyingASessionNeverWaitsOnStopSession) {
  ASSERT_NO_FATAL_FAILURE(Start(Hang("lockdown", "StopSession")));
  const auto device = ReadyEntry();
  auto lockdown = ios::ConnectLockdownWithSession(ql::Background(), device);
  ASSERT_TRUE(lockdown) << lockdown.error().Message();
  ASSERT_FALSE(lockdown->SessionID().empty());
  auto owned = std::make_unique<ios::LockDownConnection>(std::move(*lockdown));
  auto done = std::async(std::launch::async, [owned = std::move(owned)]() mutable { owned.reset(); });
  const bool ended = done.wait_for(kBound) == std::future_status::ready;
  if (!ended) sim_->Stop();
  done.get();
  EXPECT_TRUE(ended) << "destroying the connection waited on the device";
  // The request did go out: the bound cut the wait for its reply, not the request.
  auto stops = sim_->WaitForLog([](const std::vector<json>& log) {
    for (const auto& e : log)
      if (e.value("layer", "") == "lockdown" && e.contains("request") &&
          e["request"].value("Request", "") == "StopSession")
        return true;
    return false;
  });
  bool sent = false;
  for (const auto& e : stops)
    sent = sent || (e.value("layer", "") == "lockdown" && e.contains("request") &&
                    e["request"].value("Request", "") == "StopSession");
  EXPECT_TRUE(sent);
}

TEST_F(DeadlineTest, AFailedSessionIsClosedWithoutStopSession) {
  // GetValue hangs; the deadline fails the exchange, so Close sends no StopSession at all.
  ASSERT_NO_FATAL_FAILURE(Start(Hang("lockdown", "GetValue")));
  const auto device = ReadyEntry();
  auto lockdown = ios::ConnectLockdownWithSession(ql::Background(), device);
  ASSERT_TRUE(lockdown) << lockdown.error().Message();
  {
    auto [ctx, cancel] = ql::WithTimeout(ql::Background(), kDeadline);
    auto values = lockdown->GetValues(ctx);
    ASSERT_FALSE(values);
    EXPECT_TRUE(ql::Is(values.error(), ql::ErrDeadlineExceeded())) << values.error().Message();
  }
  EXPECT_TRUE(lockdown->Close());
  auto log = sim_->RequestLog("lockdown");
  ASSERT_FALSE(log.empty());
  for (const auto& e : log) {
    if (e.contains("request")) {
      EXPECT_NE(e["request"].value("Request", ""), "StopSession");
    }
  }
}

TEST_F(DeadlineTest, CancelEndsTheCallWithCanceled) {
  ASSERT_NO_FATAL_FAILURE(Start(Hang("usbmux", "ListDevices")));
  auto [ctx, cancel] = ql::WithCancel(ql::Background());
  auto done = std::async(std::launch::async, [ctx = ctx] { return ios::ListDevices(ctx); });
  // Canceled while the daemon sits on the request.
  auto asked = [](const std::vector<json>& log) {
    for (const auto& e : log)
      if (e.contains("request") && e["request"].value("MessageType", "") == "ListDevices") return true;
    return false;
  };
  EXPECT_TRUE(asked(sim_->WaitForLog(asked, 10000)));
  cancel();
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
  auto list = done.get();
  ASSERT_FALSE(list);
  EXPECT_TRUE(ql::Is(list.error(), ql::ErrCanceled())) << list.error().Message();
  EXPECT_EQ(list.error().Message(), "Failed getting devicelist: context canceled");
}

TEST_F(DeadlineTest, AnEndedContextLeavesTheStreamUntouched) {
  ASSERT_NO_FATAL_FAILURE(Start(json::object()));
  auto mux = ios::NewUsbMuxConnectionSimple(ql::Background());
  ASSERT_TRUE(mux);
  auto [ctx, cancel] = ql::WithCancel(ql::Background());
  cancel();
  auto list = mux->ListDevices(ctx);
  ASSERT_FALSE(list);
  EXPECT_TRUE(ql::Is(list.error(), ql::ErrCanceled()));
  // Nothing went out and the socket still works.
  auto again = mux->ListDevices(ql::Background());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->DeviceList.size(), 1u);
}

// A peer that accepts and then says nothing: the TLS handshakes and the framed read and write
// wait on it.
class SilentPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = ql::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    auto c = ql::net::Dial("tcp", listener_->Address());
    ASSERT_TRUE(c);
    client_ = std::shared_ptr<ql::net::Stream>(std::move(*c));
    auto a = listener_->Accept();
    ASSERT_TRUE(a);
    peer_ = std::move(*a);
  }
  std::unique_ptr<ql::net::Listener> listener_;
  std::shared_ptr<ql::net::Stream> client_;
  std::unique_ptr<ql::net::Socket> peer_;
};

TEST_F(SilentPeerTest, HandshakesAndFramedCallsEndWithTheDeadline) {
  // More than the kernel buffers of a loopback connection hold.
  const std::vector<uint8_t> big(64u << 20, 'x');
  struct Case {
    std::string name;
    std::function<ql::Status(const ql::Context&, std::shared_ptr<ql::net::Stream>)> call;
  };
  const std::vector<Case> cases = {
      {"Read", [](const ql::Context& ctx, std::shared_ptr<ql::net::Stream> s) {
         ql::plist::Value v;
         return ios::NewPlistCodecReadWriter(s, s).Read(ctx, v);
       }},
      {"Decode", [](const ql::Context& ctx, std::shared_ptr<ql::net::Stream> s) -> ql::Status {
         TRY(ios::PlistCodec().Decode(ctx, s.get()));
         return {};
       }},
      // The peer never reads: the send path fills up and the write waits.
      {"Write", [&big](const ql::Context& ctx, std::shared_ptr<ql::net::Stream> s) {
         return ios::NewPlistCodecReadWriter(s, s).WriteFrame(ctx, big);
       }},
      {"TlsClient", [](const ql::Context& ctx, std::shared_ptr<ql::net::Stream> s) -> ql::Status {
         ql::tls::Options o;
         o.verify_peer = [](const auto&) -> ql::Status { return {}; };
         TRY(ql::tls::Client(s, o, ctx));
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto done = std::async(std::launch::async, [&] {
      auto [ctx, cancel] = ql::WithTimeout(ql::Background(), kDeadline);
      return c.call(ctx, client_);
    });
    const bool ended = done.wait_for(kBound) == std::future_status::ready;
    if (!ended) (void)peer_->Close();
    auto st = done.get();
    EXPECT_TRUE(ended);
    ASSERT_FALSE(st);
    EXPECT_TRUE(ql::Is(st.error(), ql::ErrDeadlineExceeded())) << st.error().Message();
  }
}

}  // namespace
