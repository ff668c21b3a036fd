// The inbound filter's walk of a TCP segment's options, and a device that sends options outside
// the SYN through a running tunnel on a socket pair.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "ios/tunnel/inbound.h"
#include "tests/ios/tunnel/scripted_device.h"

namespace ios::tunnel {
namespace {

using namespace std::chrono_literals;
using ql_tunnel_test::Bytes;
using ql_tunnel_test::kAck;
using ql_tunnel_test::kFin;
using ql_tunnel_test::kRst;
using ql_tunnel_test::kSyn;
using ql_tunnel_test::PayloadChecksum;

const Bytes kTimestamps = {8, 10, 1, 2, 3, 4, 5, 6, 7, 8};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(InboundTcpOptions, WalkedStrictlyAndSynOnlyOnesNeutralisedElsewhere) {
  const auto self = *ql::net::ParseIP("fd00:1::2");
  const auto peer = *ql::net::ParseIP("fd00:1::1");
  struct Case {
    std::string name;
    uint8_t flags;
    Bytes options;                     // padded with EOL to a multiple of 4
    std::optional<std::string> why;    // the refusal
    Bytes after = {};                  // the options once through, when they change
    int offset = -1;                   // the data offset in words, when not the options' own
    size_t data = 0;                   // payload bytes after the options
  };
  const Bytes nops4 = {1, 1, 1, 1};
  const std::vector<Case> cases = {
      // What real peers send.
      {"SYN: MSS, SACK-permitted, timestamps, NOP, window scale", kSyn,
       Join({{2, 4, 5, 0xb4, 4, 2}, kTimestamps, {1, 3, 3, 7}}), std::nullopt},
      {"SYN-ACK: MSS", kSyn | kAck, {2, 4, 4, 0xc4}, std::nullopt},
      {"no options", kAck, {}, std::nullopt, {}, -1, 100},
      {"ACK: NOP NOP timestamps", kAck, Join({{1, 1}, kTimestamps}), std::nullopt, {}, -1, 1000},
      {"ACK: SACK blocks", kAck, Join({{1, 1, 5, 18}, Bytes(16, 0xab)}), std::nullopt},
      {"EOL padding", kAck, {1, 0, 0, 0}, std::nullopt},
      {"after EOL the rest is padding", kAck, {0, 2, 4, 0}, std::nullopt},
      {"an unknown kind with a good length", kAck, {30, 4, 0, 0}, std::nullopt},
      // Malformed.
      {"data offset 4", kAck, {}, "TCP data offset 4 is below 5", {}, 4, 20},
      {"data offset 0", kAck, {}, "TCP data offset 0 is below 5", {}, 0, 20},
      {"data offset past the segment", kAck, {1, 1, 1, 1}, "TCP data offset 7 runs past the 24-byte segment", {}, 7},
      {"a kind as the last option byte", kAck, {1, 1, 1, 3}, "TCP option 3 has no length byte"},
      {"an MSS kind as the last option byte, data after", kSyn, {1, 1, 1, 2}, "TCP option 2 has no length byte", {},
       -1, 8},
      {"length 0", kAck, {30, 0, 0, 0}, "TCP option 30 has length 0"},
      {"length 1", kAck, {8, 1, 0, 0}, "TCP option 8 has length 1"},
      {"past the options", kAck, {1, 1, 5, 10}, "TCP option 5 of 10 bytes runs past the options", {}, -1, 20},
      {"MSS of 3 bytes", kSyn, {2, 3, 5, 0}, "TCP option 2 has length 3, not 4"},
      {"MSS of 5 bytes outside SYN", kAck, {2, 5, 0, 100, 0}, "TCP option 2 has length 5, not 4"},
      {"window scale of 4 bytes", kSyn, {3, 4, 7, 0}, "TCP option 3 has length 4, not 3"},
      {"SACK-permitted of 3 bytes", kSyn, {4, 3, 0, 0}, "TCP option 4 has length 3, not 2"},
      {"timestamps of 8 bytes", kAck, {8, 8, 1, 2, 3, 4, 5, 6}, "TCP option 8 has length 8, not 10"},
      // Counted only on a SYN: NOPs elsewhere.
      {"ACK: MSS", kAck, {2, 4, 0, 100}, std::nullopt, nops4},
      {"ACK: window scale", kAck, {1, 3, 3, 14}, std::nullopt, nops4},
      {"ACK: SACK-permitted", kAck, {4, 2, 1, 1}, std::nullopt, nops4},
      {"ACK with data: MSS beside timestamps", kAck, Join({{2, 4, 0, 100, 1, 1}, kTimestamps}), std::nullopt,
       Join({{1, 1, 1, 1, 1, 1}, kTimestamps}), -1, 500},
      {"MSS at an odd offset", kAck, {1, 2, 4, 0, 100, 1, 1, 1}, std::nullopt, Bytes(8, 1)},
      {"FIN: MSS", kFin | kAck, {2, 4, 0xff, 0xff}, std::nullopt, nops4},
      {"RST: all three", kRst, {2, 4, 0, 1, 3, 3, 9, 4, 2, 0, 0, 0}, std::nullopt, Join({Bytes(9, 1), {0, 0, 0}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes options = c.options;
    while (options.size() % 4) options.push_back(0);
    Bytes data(c.data);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    Bytes tcp = ql_tunnel_test::TcpPayload({49152, 8080, 1000, 2000, c.flags, 65535, options, data});
    if (c.offset >= 0) tcp[12] = uint8_t(c.offset << 4);
    Bytes p = ql_tunnel_test::Ip6(peer, self, 6, tcp, 16);
    const Bytes sent = p;
    auto why = inboundPacketRefusal(p, self);
    EXPECT_EQ(why, c.why);
    if (why) continue;
    const auto opts = p.begin() + 60;
    EXPECT_EQ(Bytes(opts, opts + long(options.size())), c.after.empty() ? options : c.after);
    EXPECT_EQ(PayloadChecksum(p), 0) << "the checksum no longer matches";
    // Nothing else changed.
    std::copy(options.begin(), options.end(), opts);
    p[56] = sent[56];
    p[57] = sent[57];
    EXPECT_TRUE(p == sent) << "bytes beside the options and the checksum changed";
  }
}

// The checksum is adjusted for what the filter changed, never computed afresh: a segment damaged
// on its way still fails the stack's check.
TEST(InboundTcpOptions, ADamagedSegmentStaysDamaged) {
  const auto self = *ql::net::ParseIP("fd00:1::2");
  const auto peer = *ql::net::ParseIP("fd00:1::1");
  Bytes p = ql_tunnel_test::Ip6(peer, self, 6,
                                ql_tunnel_test::TcpPayload({49152, 8080, 1000, 2000, kAck, 65535, {2, 4, 0, 100}, {'x'}}),
                                16);
  p.back() ^= 0x20;
  const uint16_t off = PayloadChecksum(p);
  ASSERT_NE(off, 0);
  ASSERT_EQ(inboundPacketRefusal(p, self), std::nullopt);
  EXPECT_EQ(Bytes(p.begin() + 60, p.begin() + 64), Bytes(4, 1));
  EXPECT_EQ(PayloadChecksum(p), off);
}

// The client's bytes as the device receives them, each byte once (a retransmission overlaps
// what came), and the largest segment seen.
struct Received {
  ql_tunnel_test::ScriptedConnection& c;
  Bytes got;
  size_t largest = 0;

  void Take(const ql_tunnel_test::Seen& s) {
    largest = std::max(largest, s.data.size());
    const uint32_t skip = c.hostNext - s.seq;
    if (skip < s.data.size()) {
      got.insert(got.end(), s.data.begin() + long(skip), s.data.end());
      c.hostNext += uint32_t(s.data.size() - skip);
    }
  }
  // Acknowledges with a full window until `want` came: "" or why not.
  std::string Drain(ql_tunnel_test::ScriptedDevice& d, const Bytes& want) {
    const auto fromHost = [&](const ql_tunnel_test::Seen& s) { return s.srcPort == c.hostPort && !s.data.empty(); };
    while (got.size() < want.size()) {
      if (!d.Send(c.Reply(ql_tunnel_test::kAck, 65535))) return "acknowledging failed";
      auto s = d.NextTcp(fromHost);
      if (!s) return fmt::format("{} of {} bytes arrived", got.size(), want.size());
      Take(*s);
    }
    return got == want ? "" : "the client's bytes arrived changed";
  }
};

// Runs a scenario that used to end the whole process in a child process of its own: the child
// must end normally and the scenario say "".
void ExpectTheProcessLives(std::string (*scenario)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string why = scenario();
        std::fprintf(stderr, "%s\n", why.empty() ? "ok" : why.c_str());
        std::fflush(stderr);
        std::_Exit(why.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A device sends options whose last byte is a kind (the stack's walk read a byte past them:
// the sanitizer builds see it), closes its window while the client's bytes are queued in
// segments of the SYN's MSS, then sends an ACK with an MSS option of 100: the stack must not
// apply it. Then the window opens by less than a segment, so the stack splits its queued head.
// "" when the tunnel still answers an echo request, the client's bytes arrive in segments of
// the first MSS, and the device's bytes reach the client. (The client writes nothing once the
// window has opened: a write after a small window is the case below.)
std::string MisusedOptionsOnAnOpenConnection() {
  using namespace ql_tunnel_test;
  ScriptedDevice d;
  if (auto why = d.Start(); !why.empty()) return why;
  ScriptedConnection c;
  if (auto why = Connect(d, c, {2, 4, 0x04, 0xc4}, 0); !why.empty()) return why;
  if (!d.Send(c.Reply(kAck, 0, {1, 1, 1, 3}))) return "sending the options ending in a kind failed";
  Bytes sent(4000);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 13 + 1);
  const auto fromHost = [&](const Seen& s) { return s.srcPort == c.hostPort && !s.data.empty(); };
  if (!c.client->WriteAll(sent)) return "the client's write failed";
  // The first zero-window probe says the bytes are queued in the stack.
  if (!d.NextTcp(fromHost)) return "no zero-window probe";
  if (!d.Send(c.Reply(kAck, 0, {2, 4, 0, 100}))) return "sending the ACK with an MSS failed";
  if (!d.SendEcho(0x5154, 1) || !d.EchoAnswered(0x5154, 1)) return "the echo request went unanswered";

  Received r{c};
  if (!d.Send(c.Reply(kAck, 600))) return "opening the window a little failed";
  auto split = d.NextTcp(fromHost);
  if (!split) return "nothing came into a window of 600 bytes";
  if (split->data.size() > 600) return fmt::format("{} bytes came into a window of 600", split->data.size());
  r.Take(*split);
  if (auto why = r.Drain(d, sent); !why.empty()) return why;
  if (r.largest != 1220) return fmt::format("the largest segment held {} bytes, not the SYN's MSS of 1220", r.largest);
  const Bytes pong = {'p', 'o', 'n', 'g'};
  if (!d.Send(c.Reply(kAck | ql_tunnel_test::kPsh, 65535, {}, pong))) return "sending the reply failed";
  uint8_t back[4];
  if (!ql::io::ReadFull(*c.client, back)) return "the client did not get the device's bytes";
  if (Bytes(back, back + 4) != pong) return "the device's bytes arrived changed";
  return "";
}

// Before the filter, this MSS failed one of the stack's assertions and the whole process ended:
// the case runs in a child process of its own.
TEST(InboundTcpOptions, AnMssOptionOutsideTheSynCannotShrinkQueuedSegments) {
  ExpectTheProcessLives(MisusedOptionsOnAnOpenConnection);
}

// A device whose first window is 0 lets the stack queue the client's bytes in segments of the
// full MSS; a small window later made the next write size its segments below the queued one,
// and lwIP's assertion ended the process ("mss_local is too small"). "" when every byte of both
// writes arrives in order and the tunnel still answers an echo request.
std::string AShrunkWindowThenAWrite() {
  using namespace ql_tunnel_test;
  ScriptedDevice d;
  if (auto why = d.Start(); !why.empty()) return why;
  ScriptedConnection c;
  if (auto why = Connect(d, c, {2, 4, 0x04, 0xc4}, 0); !why.empty()) return why;
  Bytes sent(6000);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 7 + 3);
  const auto fromHost = [&](const Seen& s) { return s.srcPort == c.hostPort && !s.data.empty(); };
  if (!c.client->WriteAll(std::span<const uint8_t>(sent).first(4000))) return "the client's first write failed";
  if (!d.NextTcp(fromHost)) return "no zero-window probe";
  Received r{c};
  if (!d.Send(c.Reply(kAck, 600))) return "opening the window a little failed";
  auto first = d.NextTcp(fromHost);
  if (!first) return "nothing came into a window of 600 bytes";
  r.Take(*first);
  if (!c.client->WriteAll(std::span<const uint8_t>(sent).subspan(4000))) return "the client's second write failed";
  if (auto why = r.Drain(d, sent); !why.empty()) return why;
  if (!d.SendEcho(0x5154, 2) || !d.EchoAnswered(0x5154, 2)) return "the echo request went unanswered";
  return "";
}

TEST(InboundTcpOptions, AWindowThatShrinksAfterQueuedSegmentsCannotEndTheProcess) {
  ExpectTheProcessLives(AShrunkWindowThenAWrite);
}

}  // namespace
}  // namespace ios::tunnel
