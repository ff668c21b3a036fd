// A GoogleTest fixture for service clients against the simulator: starts it on a scenario, points
// USBMUXD_SOCKET_ADDRESS at it and looks device entries up.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ios/usbmux.h"
#include "tests/support/sim/sim.h"

namespace ql::testsim {

// The n-th device's entry from the simulator's ready line alone, without asking the daemon (which
// may be the peer under test).
inline ios::DeviceEntry ReadyEntry(const Simulator& sim, size_t n = 0) {
  ios::DeviceEntry e;
  e.DeviceID = sim.DeviceId(n);
  e.Properties.DeviceID = e.DeviceID;
  e.Properties.SerialNumber = sim.Udid(n);
  return e;
}

// A fixture whose one simulator serves every test of a suite: the suite's SetUpTestSuite calls
// StartSuite with its scenario, and the simulator stops after the suite's last test. sim_ stays
// null when it did not start (a test's SetUp asserts on it).
class SuiteSimTest : public ::testing::Test {
 protected:
  static void StartSuite(const nlohmann::json& scenario, SimOptions options = {}) {
    auto s = Simulator::Start(scenario, options);
    ASSERT_TRUE(s) << s.error().Message();
    sim_ = new Simulator(std::move(*s));
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  static inline Simulator* sim_ = nullptr;
};

class ServiceTest : public ::testing::Test {
 protected:
  // May be called again in one test: the earlier simulator stops first.
  void Start(const nlohmann::json& scenario, SimOptions options = {}) {
    env_.reset();
    sim_.reset();
    auto s = Simulator::Start(scenario, options);
    ASSERT_TRUE(s) << s.error().Message();
    sim_.emplace(std::move(*s));
    env_ = std::make_unique<ScopedEnv>("USBMUXD_SOCKET_ADDRESS", sim_->UsbmuxAddress());
  }
  ios::DeviceEntry Entry(size_t n = 0) {
    auto e = ios::GetDeviceWithAddress(ql::Background(), sim_->Udid(n), "", nullptr);
    EXPECT_TRUE(e) << e.error().Message();
    return e ? *e : ios::DeviceEntry{};
  }
  ios::DeviceEntry ReadyEntry(size_t n = 0) { return testsim::ReadyEntry(*sim_, n); }
  Simulator& sim() { return *sim_; }

 public:
  // The log entries that pass pred (public: free helpers of a suite use it too).
  static std::vector<nlohmann::json> Where(const std::vector<nlohmann::json>& log,
                                           const std::function<bool(const nlohmann::json&)>& pred) {
    std::vector<nlohmann::json> out;
    for (const auto& e : log)
      if (pred(e)) out.push_back(e);
    return out;
  }
 protected:
  // The framed requests a service received, in order.
  std::vector<nlohmann::json> ServiceRequests(const std::string& service) const {
    return Where(sim_->RequestLog("service"), [&](const nlohmann::json& e) {
      return e.value("service", "") == service && e.contains("request");
    });
  }

  // The bytes of a base64 text of the log.
  static std::string Base64Decode(std::string_view in) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
      int v;
      if (c >= 'A' && c <= 'Z') v = c - 'A';
      else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
      else if (c >= '0' && c <= '9') v = c - '0' + 52;
      else if (c == '+') v = 62;
      else if (c == '/') v = 63;
      else continue;
      acc = acc << 6 | uint32_t(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out += char((acc >> bits) & 0xFF);
      }
    }
    return out;
  }

  std::optional<Simulator> sim_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace ql::testsim
