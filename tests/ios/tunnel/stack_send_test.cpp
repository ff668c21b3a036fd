// What the stack sends into a small or closed window (probes, retransmissions, ACKs), against a
// scripted device that sets every ACK and window itself.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/ios/tunnel/scripted_device.h"

namespace ios::tunnel {
namespace {

using namespace std::chrono_literals;
using ql_tunnel_test::Bytes;
using ql_tunnel_test::kAck;
using ql_tunnel_test::ScriptedConnection;
using ql_tunnel_test::ScriptedDevice;
using ql_tunnel_test::Seen;

const Bytes kMss1440 = {2, 4, 0x05, 0xa0};

// A device whose window is closed accepts a segment without data only at the sequence number it
// expects next; the zero window probe's byte, which it did not take, moved the stack's snd_nxt
// past that, and ACKs carrying snd_nxt were dropped unread: the device never learnt that the
// stack had taken its data or that the stack's window opened.
TEST(StackSending, AnAckIntoAClosedWindowCarriesTheSequenceNumberTheDeviceExpects) {
  ScriptedDevice d;
  ASSERT_EQ(d.Start(), "");
  ScriptedConnection c;
  ASSERT_EQ(ql_tunnel_test::Connect(d, c, kMss1440, 0), "");
  ASSERT_TRUE(c.client->WriteAll(std::string_view("hello")));
  const auto fromHost = [&](const Seen& s) { return s.srcPort == c.hostPort; };
  auto probe = d.NextTcp([&](const Seen& s) { return fromHost(s) && s.data.size() == 1; });
  ASSERT_TRUE(probe.has_value()) << "no zero window probe";
  ASSERT_EQ(probe->seq, c.hostNext);
  // Data from the device, the probe's byte not taken and the window still closed.
  ASSERT_TRUE(d.Send(c.Reply(kAck, 0, {}, {'x', 'y'})));
  c.deviceNext += 2;
  auto ack = d.NextTcp([&](const Seen& s) { return fromHost(s) && s.data.empty() && s.ack == c.deviceNext; });
  ASSERT_TRUE(ack.has_value()) << "the device's data was not acknowledged";
  EXPECT_EQ(ack->seq, c.hostNext);
}

// Three segments in flight, then a window smaller than one segment and three duplicate ACKs of
// the first: fast retransmit puts that segment back to be sent, but it does not fit. The
// retransmission time-out used to queue the other two in front of it; the first one to send
// then lay a whole segment above what the device had, fit no window below two segments, and
// the bytes the device waits for were never sent again. They must come, split to the window.
TEST(StackSending, ASegmentFastRetransmitCouldNotSendGoesFirstAfterATimeOut) {
  ScriptedDevice d;
  ASSERT_EQ(d.Start(), "");
  ScriptedConnection c;
  ASSERT_EQ(ql_tunnel_test::Connect(d, c, kMss1440, 65535), "");
  Bytes sent(3 * 1440);  // what the first congestion window takes
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 13 + 5);
  ASSERT_TRUE(c.client->WriteAll(sent));
  const uint32_t first = c.hostNext;
  const auto data = [&](const Seen& s) { return s.srcPort == c.hostPort && !s.data.empty(); };
  size_t firstLength = 0;
  for (uint32_t next = first; next - first < sent.size();) {
    auto s = d.NextTcp([&](const Seen& s) { return data(s) && s.seq == next; });
    ASSERT_TRUE(s.has_value()) << next - first << " of " << sent.size() << " bytes sent";
    if (s->seq == first) firstLength = s->data.size();
    next += uint32_t(s->data.size());
  }
  // A segment that fits the small window would simply be sent again at once.
  ASSERT_GT(firstLength, 1000u);
  // A byte from the device shrinks the window, then three duplicate ACKs; nothing is acknowledged.
  ASSERT_TRUE(d.Send(c.Reply(kAck, 1000, {}, {'x'})));
  c.deviceNext += 1;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.Send(c.Reply(kAck, 1000)));
  auto again = d.NextTcp([&](const Seen& s) { return data(s) && s.seq == first; }, 10s);
  ASSERT_TRUE(again.has_value()) << "the first segment was not sent again into a window of 1000 bytes";
  EXPECT_LE(again->data.size(), 1000u);
  EXPECT_TRUE(std::equal(again->data.begin(), again->data.end(), sent.begin()));
}

}  // namespace
}  // namespace ios::tunnel
