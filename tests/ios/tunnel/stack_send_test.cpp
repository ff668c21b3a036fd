// What the stack sends into a small or closed window (probes, retransmissions, ACKs), against a
// scripted device that sets every ACK and window itself.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ios::tunnel
