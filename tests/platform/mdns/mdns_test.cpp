// The DNS message codec of the mDNS querier: our queries byte for byte, a response built by
// python3-zeroconf (with its name compression), and hostile compression and counts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/mdns/mdns.h"
#include "tests/support/peer/peer.h"

namespace ql::mdns {
namespace {

Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Mdns, QueryBytes) {
  const Question q[] = {{"_remoted._tcp.local.", kTypePTR, kClassIN}};
  Bytes want = FromHex("1234" "0000" "0001" "0000" "0000" "0000"
                       "085f72656d6f746564" "045f746370" "056c6f63616c" "00" "000c" "0001");
  EXPECT_EQ(BuildQuery(0x1234, q), want);
  // A label with a dot in it stays one label.
  const Question inst[] = {{"a\\.b._x._tcp.local.", kTypeSRV, kClassIN}};
  Bytes b = BuildQuery(1, inst);
  EXPECT_EQ(b[12], 3);
  EXPECT_EQ(std::string(b.begin() + 13, b.begin() + 16), "a.b");
}

TEST(Mdns, ParsesAZeroconfResponse) {
  auto p = testpeer::StartPython("tests/platform/mdns/zc_packet.py", {});
  ASSERT_TRUE(p.has_value());
  auto hex = p->ReadLine();
  ASSERT_TRUE(hex.has_value()) << hex.error().Message();
  auto m = ParseMessage(FromHex(*hex));
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Id, 0x5101);
  EXPECT_TRUE(m->Flags & 0x8000);
  ASSERT_EQ(m->Records.size(), 3u);
  EXPECT_EQ(m->Records[0].Type, kTypePTR);
  EXPECT_EQ(m->Records[0].Name, "_remoted._tcp.local.");
  EXPECT_EQ(m->Records[0].Target, "Quay iPhone._remoted._tcp.local.");
  EXPECT_EQ(m->Records[1].Type, kTypeSRV);
  EXPECT_EQ(m->Records[1].Port, 58783);
  EXPECT_EQ(m->Records[1].Target, "quaysim-device.local.");
  EXPECT_EQ(m->Records[1].Class, kClassIN);  // the cache-flush bit removed
  EXPECT_EQ(m->Records[2].Type, kTypeAAAA);
  EXPECT_EQ(m->Records[2].Address[0], 0xfe);
  EXPECT_EQ(m->Records[2].Address[15], 0x02);
}

TEST(Mdns, HostileMessagesFail) {
  const std::string header = "0000840000000001" "00000000";  // a response with one answer
  struct Case {
    std::string name;
    std::string hex;
    std::string want;
  } cases[] = {
      {"pointer to itself", header + "c00c" "000c000100000078" "0002" "c00c", "mdns: compression pointer at 12 does not point back"},
      {"pointer forward", header + "c020" "000c000100000078" "0002" "c00c", "mdns: compression pointer at 12 does not point back"},
      {"label past the end", header + "3f6162", "mdns: counts larger than the message"},
      {"counts that lie", "00008400000000ff00000000", "mdns: counts larger than the message"},
      {"record data past the end", header + "00" "000c000100000078" "00ff" "00", "mdns: message ends inside a field at offset 23"},
      {"bad label type", header + "80" "000c000100000078" "0000", "mdns: unknown label type 0x80"},
      {"short AAAA", header + "00" "001c000100000078" "0002" "0000", "mdns: AAAA record of 2 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseMessage(FromHex(c.hex));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Message(), c.want);
  }
  // A chain of 200 pointers, each to the one before: bounded, not followed to its end.
  Bytes chain = FromHex("000084000000000200000000" "00" "0010000100000078");
  const size_t rdata = chain.size() + 2;
  chain.push_back(uint8_t((1 + 2 * 200) >> 8));
  chain.push_back(uint8_t(1 + 2 * 200));
  chain.push_back(0);
  for (size_t i = 0; i < 200; ++i) {
    size_t target = i == 0 ? rdata : rdata + 1 + 2 * (i - 1);
    chain.push_back(uint8_t(0xC0 | target >> 8));
    chain.push_back(uint8_t(target));
  }
  const size_t last = rdata + 1 + 2 * 199;
  for (uint8_t b : FromHex("00" "000c000100000078" "0002")) chain.push_back(b);
  chain.push_back(uint8_t(0xC0 | last >> 8));
  chain.push_back(uint8_t(last));
  auto r = ParseMessage(chain);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "mdns: too many compression pointers");
}

TEST(Mdns, EscapeControl) {
  EXPECT_EQ(EscapeControl("Quay iPhone"), "Quay iPhone");
  EXPECT_EQ(EscapeControl("a\x1b[2Jb\nc\x7f"), "a\\x1b[2Jb\\x0ac\\x7f");
}

// Browsers on threads of their own, several at once as discovery runs them, each ended by its
// context from another thread: a cancel from this one, a deadline from the timer's. Only the
// loopback interface: no query leaves the machine.
TEST(MdnsBrowser, BrowsersOnThreadsEndWithTheirContexts) {
  auto ifaces = Interfaces();
  ASSERT_TRUE(ifaces.has_value()) << ifaces.error().Message();
  const Interface* lo = nullptr;
  for (const auto& i : *ifaces)
    if (i.Loopback && i.Up) lo = &i;
  if (lo == nullptr) GTEST_SKIP() << "no loopback interface that is up";
  auto [parent, cancel] = WithCancel(Background());
  struct Run {
    std::unique_ptr<Browser> browser;
    Status result;
    std::chrono::steady_clock::duration took{};
    bool deadline = false;
  };
  std::vector<Run> runs(4);
  std::atomic<int> entries{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < runs.size(); ++i) {
    auto b = Browser::New(*lo);
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    runs[i].browser = std::move(*b);
    runs[i].deadline = i % 2 == 1;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto& r : runs) {
    threads.emplace_back([&r, &entries, parent = parent, start] {
      auto own = r.deadline ? WithTimeout(parent, std::chrono::milliseconds(300)) : WithCancel(parent);
      r.result = r.browser->Browse(own.ctx, "_remoted._tcp", "local.", [&](const ServiceEntry&) { ++entries; });
      r.took = std::chrono::steady_clock::now() - start;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  cancel();
  for (auto& t : threads) t.join();
  for (const auto& r : runs) {
    ASSERT_FALSE(r.result.has_value());
    if (r.deadline) {
      // The deadline's error: its own deadline ended it, not the cancel that came later.
      EXPECT_TRUE(Is(r.result.error(), ErrDeadlineExceeded())) << r.result.error().Message();
    } else {
      EXPECT_TRUE(Is(r.result.error(), ErrCanceled())) << r.result.error().Message();
    }
    EXPECT_LT(r.took, std::chrono::seconds(5));
  }
  EXPECT_EQ(entries.load(), 0);
}

}  // namespace
}  // namespace ql::mdns
