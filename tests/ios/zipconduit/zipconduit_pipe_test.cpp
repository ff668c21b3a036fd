// The zip installer's two threads (one inflating, one sending) against a loopback device: the
// stream arrives whole and in order, a package that turns out corrupt ends it with the reason, and
// a device that stops reading ends it with the caller's deadline, leaving no thread behind.
#include <gtest/gtest.h>
#include <dirent.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "ios/device_connection.h"
#include "ios/zipconduit/zipconduit.h"
#include "platform/base/io.h"
#include "platform/net/net.h"
#include "tests/support/sim/sim.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace zc = ios::zipconduit;

int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

uint64_t LE(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

struct Entry {
  std::string name;
  uint32_t crc = 0;
  uint64_t size = 0;
  bool crcOk = false;
};

// Plays the device: the init message, then every entry (its CRC-32 checked), then DataComplete.
std::vector<Entry> Receive(ql::net::Socket& s) {
  std::vector<Entry> got;
  uint8_t head[30];
  if (!ql::io::ReadFull(s, std::span(head, 4))) return got;
  std::vector<uint8_t> buf(uint32_t(head[0]) << 24 | head[1] << 16 | head[2] << 8 | head[3]);
  if (!ql::io::ReadFull(s, buf)) return got;
  for (;;) {
    if (!ql::io::ReadFull(s, std::span(head, 4))) return got;
    if (std::memcmp(head, "PK\x01\x02", 4) == 0) break;
    if (!ql::io::ReadFull(s, std::span(head + 4, 26))) return got;
    Entry e;
    e.crc = uint32_t(LE(head + 14, 4));
    e.size = LE(head + 22, 4);
    e.name.resize(LE(head + 26, 2));
    std::vector<uint8_t> extra(LE(head + 28, 2));
    if (!ql::io::ReadFull(s, std::span(reinterpret_cast<uint8_t*>(e.name.data()), e.name.size())) ||
        !ql::io::ReadFull(s, extra))
      return got;
    std::vector<uint8_t> data(e.size);
    if (!ql::io::ReadFull(s, data)) return got;
    e.crcOk = uint32_t(crc32(0, data.data(), uInt(data.size()))) == e.crc;
    got.push_back(std::move(e));
  }
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>Status</key>"
      "<string>DataComplete</string></dict></plist>";
  std::vector<uint8_t> frame = {0, 0, uint8_t(body.size() >> 8), uint8_t(body.size())};
  frame.insert(frame.end(), body.begin(), body.end());
  (void)s.WriteAll(frame);
  return got;
}

class ZipConduitPipe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ql::testsim::TempDir();
    const std::string cmd =
        "/usr/bin/python3 " QL_SOURCE_DIR "/tests/ios/zipconduit/make_fixtures.py '" + dir_->Path() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << out;
    fixtures_ = new json(json::parse(out));
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    delete dir_;
  }
  static std::string Path(const std::string& name) { return (*fixtures_)[name]["path"]; }

  // A connection to a loopback device whose far end the test holds.
  struct Link {
    std::unique_ptr<ql::net::Listener> listener;
    std::unique_ptr<ql::net::Socket> device;
    std::unique_ptr<zc::Connection> conn;
  };
  static Link Connect() {
    Link l;
    auto listener = ql::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(listener);
    l.listener = std::move(*listener);
    auto host = ql::net::Dial("tcp", l.listener->Address());
    EXPECT_TRUE(host);
    auto device = l.listener->Accept();
    EXPECT_TRUE(device);
    l.device = std::move(*device);
    std::shared_ptr<ql::net::Stream> stream(std::move(*host));
    l.conn = std::make_unique<zc::Connection>(ios::NewDeviceConnectionWithRWC(stream));
    return l;
  }

  static inline ql::testsim::TempDir* dir_ = nullptr;
  static inline json* fixtures_ = nullptr;
};

TEST_F(ZipConduitPipe, EveryEntryArrivesWholeAndInOrder) {
  for (const char* fixture : {"mixed.ipa", "infozip.ipa", "many.ipa", "big.ipa"}) {
    SCOPED_TRACE(fixture);
    Link l = Connect();
    std::vector<Entry> got;
    std::thread device([&] { got = Receive(*l.device); });
    auto st = l.conn->SendFile(ql::Context(), Path(fixture));
    device.join();
    ASSERT_TRUE(st) << st.error().Message();
    const json& want = (*fixtures_)[fixture]["entries"];
    ASSERT_EQ(got.size(), want.size() + 2);
    for (size_t i = 0; i < want.size(); ++i) {
      const Entry& e = got[i + 2];
      EXPECT_EQ(e.name, want[i]["name"].get<std::string>() + (want[i]["is_dir"].get<bool>() &&
                                                                       !want[i]["name"].get<std::string>().ends_with("/")
                                                                   ? "/"
                                                                   : ""));
      EXPECT_EQ(e.size, want[i]["size"].get<uint64_t>());
      EXPECT_TRUE(e.crcOk) << e.name;
    }
  }
}

TEST_F(ZipConduitPipe, CorruptPackageEndsTheStreamWithTheReason) {
  Link l = Connect();
  std::thread device([&] { (void)Receive(*l.device); });
  auto st = l.conn->SendFile(ql::Context(), Path("badcrc.ipa"));
  (void)l.conn->Close();
  device.join();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("CRC"), std::string::npos) << st.error().Message();
}

// The device takes the init message and then reads nothing more: the sender blocks with every
// piece full and the worker waiting for one; the caller's deadline ends both.
TEST_F(ZipConduitPipe, DeviceThatStopsReadingEndsWithTheDeadline) {
  // What stays for the whole process starts on first use: the deadline timer, and under the race
  // detector its own helper thread. Start both before counting.
  {
    auto [warm, cancelWarm] = ql::WithTimeout(ql::Context::Background(), 1h);
    std::thread([] {}).join();
  }
  const int threads = Threads();
  {
    Link l = Connect();
    auto [ctx, cancel] = ql::WithTimeout(ql::Context::Background(), 300ms);
    const auto start = std::chrono::steady_clock::now();
    auto st = l.conn->SendFile(ctx, Path("big.ipa"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "zipconduit: context deadline exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // Neither the worker nor anything else of the send outlives it. A joined thread can stay listed
  // a moment after it has ended: give the count that moment.
  for (int i = 0; i < 300 && Threads() > threads; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(Threads(), threads);
}

}  // namespace
