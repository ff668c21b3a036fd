// The device listing against the simulator: one row per UDID, the facts read from lockdown and the
// installation proxy, the defaults when they cannot be read, and the deadline on a silent daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/net/net.h"
#include "src/device/device.h"
#include "tests/support/sim/service_fixture.h"

namespace {

using json = nlohmann::json;

// The expected rows are written out here a second time, not taken from the code under test, so an
// edit to one copy alone fails the test. Several product types may share a model name, as
// iPhone9,1 and iPhone9,3 do, so the mapping cannot be reversed.
TEST(Models, TheWholeTable) {
  const std::pair<const char*, const char*> table[] = {
      {"iPhone8,1", "iPhone 6s"},          {"iPhone8,2", "iPhone 6s Plus"},     {"iPhone8,4", "iPhone SE"},
      {"iPhone9,1", "iPhone 7"},           {"iPhone9,2", "iPhone 7 Plus"},      {"iPhone9,3", "iPhone 7"},
      {"iPhone9,4", "iPhone 7 Plus"},      {"iPhone10,1", "iPhone 8"},          {"iPhone10,2", "iPhone 8 Plus"},
      {"iPhone10,3", "iPhone X"},          {"iPhone10,4", "iPhone 8"},          {"iPhone10,5", "iPhone 8 Plus"},
      {"iPhone10,6", "iPhone X"},          {"iPhone11,2", "iPhone XS"},         {"iPhone11,4", "iPhone XS Max"},
      {"iPhone11,6", "iPhone XS Max"},     {"iPhone11,8", "iPhone XR"},         {"iPhone12,1", "iPhone 11"},
      {"iPhone12,3", "iPhone 11 Pro"},     {"iPhone12,5", "iPhone 11 Pro Max"}, {"iPhone12,8", "iPhone SE 2"},
      {"iPhone13,1", "iPhone 12 mini"},    {"iPhone13,2", "iPhone 12"},         {"iPhone13,3", "iPhone 12 Pro"},
      {"iPhone13,4", "iPhone 12 Pro Max"}, {"iPhone14,2", "iPhone 13 Pro"},     {"iPhone14,3", "iPhone 13 Pro Max"},
      {"iPhone14,4", "iPhone 13 mini"},    {"iPhone14,5", "iPhone 13"},         {"iPhone14,6", "iPhone SE 3"},
      {"iPhone14,7", "iPhone 14"},         {"iPhone14,8", "iPhone 14 Plus"},    {"iPhone15,2", "iPhone 14 Pro"},
      {"iPhone15,3", "iPhone 14 Pro Max"}, {"iPhone15,4", "iPhone 15"},         {"iPhone15,5", "iPhone 15 Plus"},
      {"iPhone16,1", "iPhone 15 Pro"},     {"iPhone16,2", "iPhone 15 Pro Max"}, {"iPhone17,1", "iPhone 16 Pro"},
      {"iPhone17,2", "iPhone 16 Pro Max"}, {"iPhone17,3", "iPhone 16"},         {"iPhone17,4", "iPhone 16 Plus"},
      {"iPad6,11", "iPad 5"},              {"iPad6,12", "iPad 5"},              {"iPad7,5", "iPad 6"},
      {"iPad7,6", "iPad 6"},               {"iPad7,11", "iPad 7"},              {"iPad7,12", "iPad 7"},
      {"iPad11,6", "iPad 8"},              {"iPad11,7", "iPad 8"},              {"iPad12,1", "iPad 9"},
      {"iPad12,2", "iPad 9"},              {"iPad13,18", "iPad 10"},            {"iPad13,19", "iPad 10"},
  };
  // The loop below proves that the rows listed here resolve; the sizes catch what it cannot see.
  // An entry added to the device code alone makes modelTableSize() 55 and fails, so a new model
  // needs a row here and both numbers raised.
  ASSERT_EQ(std::size(table), 54u);
  EXPECT_EQ(device::modelTableSize(), 54u);
  for (auto [type, model] : table) EXPECT_EQ(device::resolveModel(type), model) << type;
}

// An unknown type comes back unchanged, with no trimming or case folding, which the trailing space
// and the lower-case key check. An empty type has nothing to echo and gives the placeholder text
// instead.
TEST(Models, Fallbacks) {
  const std::pair<const char*, const char*> cases[] = {
      {"iPhone99,9", "iPhone99,9"},  // not in the table: the product type itself
      {"iphone14,5", "iphone14,5"},  // keys match with their case
      {"iPhone14,5 ", "iPhone14,5 "},
      {"", "未知型号"},
  };
  for (auto [type, want] : cases) EXPECT_EQ(device::resolveModel(type), want) << type;
}

TEST(PortCounter, EachCallTakesTheNextPort) {
  // The counter keeps its state between calls, so the test does not assume it is the first caller.
  // It fixes a lower bound and then steps of one: if first is 18101, the next two calls must give
  // 18102 and 18103.
  uint16_t first = device::nextForwardPort();
  EXPECT_GE(first, 18101);
  EXPECT_EQ(device::nextForwardPort(), first + 1);
  EXPECT_EQ(device::nextForwardPort(), first + 2);
}

// A local HTTP server that answers every request with one status code and counts requests.
class StatusPage {
 public:
  // Port 0 lets the system pick a free port. The listener is set before the thread starts, because
  // the thread uses it at once and Port() must work as soon as the constructor returns.
  explicit StatusPage(int code) {
    listener_ = std::move(*ql::net::Listen("tcp", "127.0.0.1:0"));
    // The code is captured by value, since the parameter is gone once the constructor returns
    // while the thread runs on.
    thread_ = std::thread([this, code] {
      // Connections are served one after another on this single thread. The loop ends when Accept
      // fails, which the destructor brings about by closing the listener.
      while (auto c = listener_->Accept()) {
        uint8_t buf[4096];
        std::string req;
        // One read may deliver just part of the request head, so bytes are gathered until the
        // blank line. A read error or end of stream leaves the loop with what has arrived.
        while (req.find("\r\n\r\n") == std::string::npos) {
          auto n = (*c)->Read(buf);
          if (!n || *n == 0) break;
          req.append(reinterpret_cast<char*>(buf), *n);
        }
        {
          // The request line is recorded before the answer is written, so a client that has its
          // answer will find its request in Requests().
          std::lock_guard lock(mu_);
          requests_.push_back(req.substr(0, req.find("\r\n")));
        }
        // Doubled braces are fmt's escape, so the body is {} and its two bytes match
        // Content-Length. The body is the same for any code, which leaves the status as what the
        // caller has to judge by.
        std::string resp = fmt::format("HTTP/1.1 {} X\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{{}}", code);
        (void)(*c)->Write(std::span(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
        (void)(*c)->Close();
      }
    });
  }
  // The listener must be closed before the join: closing is what ends the accept loop, and joining
  // first would wait forever. The join itself is needed because the thread uses this object's
  // members, and destroying a joinable std::thread terminates the program.
  ~StatusPage() {
    (void)listener_->Close();
    thread_.join();
  }
  uint16_t Port() const { return listener_->Port(); }
  // Returns a copy made under the lock, so the caller can walk it while the thread is still adding
  // requests.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::unique_ptr<ql::net::Listener> listener_;
  std::thread thread_;
};

TEST(StatusCheck, OnlyA200CountsAndLoopbackNeverGoesThroughAProxy) {
  // A proxy from the environment that is not there: a request sent to it would fail.
  uint16_t dead;
  {
    // This page is opened just to obtain a port number. Leaving the scope closes it, and the
    // number then serves both as the proxy that is not there and as a target that must fail.
    StatusPage gone(200);
    dead = gone.Port();
  }
  // The proxy is set under both spellings, and the two exemption variables are cleared so that an
  // exemption from the outer environment cannot let the check pass by itself.
  ql::testsim::ScopedEnv p1("http_proxy", "http://127.0.0.1:" + std::to_string(dead));
  ql::testsim::ScopedEnv p2("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(dead));
  ql::testsim::ScopedEnv p3("NO_PROXY", std::nullopt);
  ql::testsim::ScopedEnv p4("no_proxy", std::nullopt);
  {
    StatusPage ok(200);
    EXPECT_TRUE(device::checkWDAStatusOnPort(ql::Background(), ok.Port()));
    EXPECT_FALSE(device::checkWDAStatusOnPort(ql::Background(), dead));  // nothing listens
    // A count of one shows that the check on the dead port did not end up here. The bare path in
    // the request line is the form of a direct request; a proxied one would carry the full URL.
    auto requests = ok.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "GET /status HTTP/1.1");
  }
  // 204 is in the list to show that success codes other than 200 are refused too.
  for (int code : {204, 301, 404, 503}) {
    StatusPage page(code);
    EXPECT_FALSE(device::checkWDAStatusOnPort(ql::Background(), page.Port())) << code;
  }
}

class ListTest : public ql::testsim::ServiceTest {
 protected:
  // Standard output is captured because the listing reports unreadable devices there, and tests
  // compare it through printed. On an error the failure is recorded and an empty list returned, so
  // the caller's size assertion stops the test.
  std::vector<device::DeviceInfo> List() {
    testing::internal::CaptureStdout();
    auto r = device::ListAllDevices(ql::Background());
    printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<device::DeviceInfo>{};
  }
  // The result points into the caller's vector, so that vector must outlive it; a list passed as a
  // temporary would leave it dangling. Searching by UDID keeps the tests independent of row order.
  static const device::DeviceInfo* Find(const std::vector<device::DeviceInfo>& list, const std::string& udid) {
    auto it = std::find_if(list.begin(), list.end(), [&](auto& d) { return d.UDID == udid; });
    return it == list.end() ? nullptr : &*it;
  }
  std::string printed;
};

TEST_F(ListTest, OneRowPerUdidAndTheUsbEntryWins) {
  // A: network then USB; B: USB then network; C: two network entries; D: no serial number.
  json net = {{"ConnectionType", "Network"}};
  Start({{"devices",
          {{{"udid", "A"}, {"device_id", 1}, {"properties", net}},
           {{"udid", "B"}, {"device_id", 2}},
           {{"udid", "A"}, {"device_id", 3}},
           {{"udid", "C"}, {"device_id", 4}, {"properties", net}},
           {{"udid", "B"}, {"device_id", 5}, {"properties", net}},
           {{"udid", "C"}, {"device_id", 6}, {"properties", net}},
           {{"udid", "D"}, {"device_id", 7}, {"properties", {{"SerialNumber", ""}}}}}}});
  auto list = List();
  ASSERT_EQ(list.size(), 3u) << printed;
  // Seven entries give three rows. A moves from id 1 to the later USB entry 3, B keeps 2 against
  // the later network entry, and C keeps 4, the first of two equals. D has an empty serial number
  // and gets no row.
  const std::pair<const char*, int64_t> want[] = {{"A", 3}, {"B", 2}, {"C", 4}};
  for (auto [udid, id] : want) {
    auto* d = Find(list, udid);
    ASSERT_NE(d, nullptr) << udid;
    EXPECT_EQ(d->Entry.DeviceID, id) << udid;
    EXPECT_EQ(d->Entry.Properties.SerialNumber, udid);
    EXPECT_FALSE(d->Entry.SupportsRsd());
  }
}

TEST_F(ListTest, FactsFromLockdownAndTheInstallationProxy) {
  auto proxy = [](json apps) {
    return json{{"com.apple.mobile.installation_proxy", {{"apps", apps}}}};
  };
  json user = {{"ApplicationType", "User"}};
  auto app = [&](const char* id) { json a = user; a["CFBundleIdentifier"] = id; return a; };
  // The one-app lists spell out json::array because braces around a single json value may be read
  // as that value itself, while two app objects in braces already form an array.
  Start({{"devices",
          {{{"udid", "U1"}, {"product_type", "iPhone15,2"}, {"device_name", "前台 1"}, {"product_version", "16.7.2"},
            {"services", proxy(json::array({app("com.example.WebDriverAgentLib")}))}},
           {{"udid", "U2"}, {"product_type", "iPhone99,1"}, {"device_name", ""},
            {"services", proxy({app("com.example.webdriveragent"), app("com.quay.other")})}},
           {{"udid", "U3"}, {"values", {{"ProductType", nullptr}}},
            // a bundle identifier that is no text never counts
            {"services", proxy(json::array({json{{"ApplicationType", "User"}, {"CFBundleIdentifier", 7}}}))}}}}});
  auto list = List();
  ASSERT_EQ(list.size(), 3u) << printed;
  auto* u1 = Find(list, "U1");
  auto* u2 = Find(list, "U2");
  auto* u3 = Find(list, "U3");
  ASSERT_TRUE(u1 && u2 && u3);
  EXPECT_EQ(u1->Name, "前台 1");
  EXPECT_EQ(u1->Model, "iPhone 14 Pro");
  EXPECT_EQ(u1->Version, "16.7.2");
  EXPECT_TRUE(u1->HasWDA);
  EXPECT_EQ(u2->Name, "");  // an empty name stays empty
  EXPECT_EQ(u2->Model, "iPhone99,1");
  EXPECT_FALSE(u2->HasWDA);  // the match is case-sensitive
  EXPECT_EQ(u3->Model, "未知型号");
  EXPECT_FALSE(u3->HasWDA);
  // Neither the null product type nor the numeric bundle identifier of U3 counts as a read
  // failure, so nothing is printed.
  EXPECT_EQ(printed, "");
}

TEST_F(ListTest, UnreadableValuesKeepTheDefaultsAndTheWDACheckStillRuns) {
  // The fault drops the connection on a single GetValue request. That one loss leaves name, model
  // and version at their defaults together, while the app lookup goes through another service and
  // still succeeds.
  Start({{"devices", {{{"udid", "V1"}, {"faults", {{"lockdown", {{"GetValue", {{"drop", true}, {"times", 1}}}}}}}}}}});
  auto list = List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "未知设备");
  EXPECT_EQ(list[0].Model, "未知型号");
  EXPECT_EQ(list[0].Version, "");
  EXPECT_TRUE(list[0].HasWDA);  // the default apps hold the runner
  EXPECT_TRUE(printed.starts_with("获取设备 V1 详细信息失败: ")) << printed;
  EXPECT_NE(printed.find("EOF"), std::string::npos) << printed;
  EXPECT_TRUE(printed.ends_with("\n"));
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
}

TEST_F(ListTest, NoDaemon) {
  ql::testsim::TempDir dir;
  // The socket path lies in a fresh temporary folder where nothing listens, so the outcome does
  // not depend on a daemon running on the host.
  ql::testsim::ScopedEnv env("USBMUXD_SOCKET_ADDRESS", dir.Path() + "/none");
  auto r = device::ListAllDevices(ql::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("获取设备列表失败: ")) << r.error().Message();
}

TEST_F(ListTest, ADaemonThatNeverAnswersEndsTheListingWithinItsDeadline) {
  // The simulated daemon takes the ListDevices request and does not reply. The background context
  // has no deadline, so the one that ends the first call must come from the listing itself.
  Start({{"faults", {{"usbmux", {{"ListDevices", {{"hang", true}}}}}}}});
  auto t0 = std::chrono::steady_clock::now();
  auto r = device::ListAllDevices(ql::Background());
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("获取设备列表失败: ")) << r.error().Message();
  EXPECT_TRUE(ql::Is(r.error(), ql::ErrDeadlineExceeded())) << r.error().Message();
  EXPECT_LT(took, std::chrono::seconds(10));
  // The caller's own context ends it sooner.
  auto [ctx, cancel] = ql::WithTimeout(ql::Background(), std::chrono::milliseconds(200));
  // The clock is restarted so that the time spent in the first call does not count against the
  // two-second bound.
  t0 = std::chrono::steady_clock::now();
  r = device::ListAllDevices(ctx);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
