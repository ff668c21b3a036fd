// The tunnel parameter exchange, the inbound packet framing and the start's failures, on a
// socket pair whose other end plays the device.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "ios/tunnel/userspace_tunnel.h"
#include "platform/base/io.h"
#include "platform/net/net.h"

namespace ios::tunnel {
namespace {

using namespace std::chrono_literals;

// Both ends are shared pointers, so a test can hand the host end to the code under test and keep
// the device end after the helper that made the pair has returned.
struct Pair {
  std::shared_ptr<ql::net::Socket> host, device;
};
Pair MakePair() {
  int fds[2];
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so don't
  // compile in a function that returns something.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {std::make_shared<ql::net::Socket>(fds[0]), std::make_shared<ql::net::Socket>(fds[1])};
}

// Builds a message as a ten-byte header, eight letters, a zero and a length byte, followed by the
// body. With `announced` left at -1 the length byte is the body's real size; another value makes
// the header disagree with what follows. The length is cast to one byte, so a body over 255 bytes
// would wrap.
std::vector<uint8_t> Frame(std::string_view body, int announced = -1) {
  std::vector<uint8_t> f = {'C', 'D', 'T', 'u', 'n', 'n', 'e', 'l', 0};
  f.push_back(uint8_t(announced < 0 ? body.size() : size_t(announced)));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

constexpr std::string_view kReply =
    R"({"clientParameters":{"address":"fd00:1::2","netmask":"ffff:ffff:ffff:ffff::","mtu":16000},)"
    R"("serverAddress":"fd00:1::1","type":"serverHandshakeResponse","serverRSDPort":58783})";

TEST(ParameterExchange, RequestIsTheExact54BytesAndReplyPiecesAreJoined) {
  auto p = MakePair();
  // 54 is the whole request: ten header bytes plus 44 bytes of JSON.
  std::vector<uint8_t> got(54);
  // The device needs its own thread because the exchange sends its request and then waits for the
  // answer on the calling thread. A failed ASSERT in here leaves only the lambda, not the test.
  std::thread device([&] {
    ASSERT_TRUE(ql::io::ReadFull(*p.device, got));
    auto reply = Frame(kReply);
    // The header in two pieces, then the body in two.
    for (auto [from, to] : {std::pair<size_t, size_t>{0, 4}, {4, 10}, {10, 30}, {30, reply.size()}}) {
      ASSERT_TRUE(p.device->WriteAll(std::span<const uint8_t>(reply).subspan(from, to - from)));
      // The pause makes it likely that the host reads each piece separately; on a stream socket,
      // writes made back to back may arrive as one.
      std::this_thread::sleep_for(5ms);
    }
  });
  auto params = exchangeCoreTunnelParameters(ql::Background(), *p.host);
  // Joined before `got` is looked at, since the device thread writes into it.
  device.join();
  // The zero is appended as a single character because a literal with a zero inside would end
  // there when turned into a string. 0x2c is 44, the length of the JSON that follows.
  std::string expect = std::string("CDTunnel") + '\0' + '\x2c' + R"({"mtu":1280,"type":"clientHandshakeRequest"})";
  EXPECT_EQ(std::string(got.begin(), got.end()), expect);
  EXPECT_EQ(tunnelParametersRequest(), std::vector<uint8_t>(expect.begin(), expect.end()));
  ASSERT_TRUE(params.has_value()) << params.error().Message();
  EXPECT_EQ(params->ServerAddress, "fd00:1::1");
  EXPECT_EQ(params->ServerRSDPort, 58783u);
  EXPECT_EQ(params->ClientParameters.Address, "fd00:1::2");
  EXPECT_EQ(params->ClientParameters.Netmask, "ffff:ffff:ffff:ffff::");
  EXPECT_EQ(params->ClientParameters.Mtu, 16000u);
}

TEST(ParameterExchange, Failures) {
  struct Case {
    std::string name;
    std::vector<uint8_t> reply;
    // Only a prefix is compared, so whatever the message adds after it is free to change.
    std::string want;  // the start of the error text
  };
  // Where the stream ends decides the text: no byte at all is a plain EOF, while 3 of the 10
  // header bytes are an unexpected one. The short body announces 60 bytes and carries 27, so its
  // header passes and the body read fails. The remaining replies are framed correctly and fail
  // only once their content is parsed.
  std::vector<Case> cases = {
      {"short header", {'C', 'D', 'T'}, "could not header read from stream. unexpected EOF"},
      {"nothing", {}, "could not header read from stream. EOF"},
      {"short body", Frame(R"({"serverAddress":"fd00::1"})", 60), "could not read from stream. unexpected EOF"},
      {"no JSON", Frame("CDTunnel!"), "tunnel parameters: invalid JSON: CDTunnel!"},
      {"not an object", Frame("[1]"), "tunnel parameters: the reply is not a JSON object"},
      {"port of the wrong kind", Frame(R"({"serverRSDPort":"58783"})"), "tunnel parameters: ServerRSDPort is not an unsigned number"},
      {"negative MTU", Frame(R"({"clientParameters":{"mtu":-1}})"), "tunnel parameters: Mtu is not an unsigned number"},
  };
  for (const auto& c : cases) {
    auto p = MakePair();
    std::thread device([&] {
      std::vector<uint8_t> req(54);
      // The request is drained first, so the host's write has finished its work before this end
      // closes.
      ASSERT_TRUE(ql::io::ReadFull(*p.device, req));
      // An empty reply writes nothing. The close that follows turns the missing bytes into an end
      // of stream instead of a wait.
      ASSERT_TRUE(p.device->WriteAll(c.reply));
      (void)p.device->Close();
    });
    auto params = exchangeCoreTunnelParameters(ql::Background(), *p.host);
    device.join();
    ASSERT_FALSE(params.has_value()) << c.name;
    EXPECT_EQ(params.error().Message().substr(0, c.want.size()), c.want) << c.name << ": " << params.error().Message();
  }
}

// A device that announces more than it sends and then goes silent holds the start only until
// the start's context ends.
TEST(ParameterExchange, SilentDeviceEndsWithTheContext) {
  auto p = MakePair();
  std::thread device([&] {
    std::vector<uint8_t> req(54);
    ASSERT_TRUE(ql::io::ReadFull(*p.device, req));
    // The full JSON arrives but the header promises one byte more, so the host keeps waiting for
    // it. The device end stays open in `p` until the test ends, which rules out an EOF as the way
    // out.
    auto reply = Frame(kReply, int(kReply.size()) + 1);
    ASSERT_TRUE(p.device->WriteAll(reply));
  });
  auto [ctx, cancel] = ql::WithTimeout(ql::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto params = exchangeCoreTunnelParameters(ctx, *p.host);
  // The bound is ten times the 200 ms timeout, which leaves room for a slow machine and still
  // catches a wait that ignores the context.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  device.join();
  ASSERT_FALSE(params.has_value());
  // The cause has to stay recognisable beneath the "could not read from stream." text put in front
  // of it.
  EXPECT_TRUE(ql::Is(params.error(), ql::ErrDeadlineExceeded())) << params.error().Message();
  EXPECT_EQ(params.error().Message(), "could not read from stream. context deadline exceeded");
}

// The start on an open stream: the device answers the exchange with `reply`.
ql::Result<Tunnel> StartWith(std::string_view reply, int64_t port, std::shared_ptr<ql::net::Socket>* deviceOut = nullptr) {
  auto p = MakePair();
  std::thread device([&] {
    std::vector<uint8_t> req(54);
    ASSERT_TRUE(ql::io::ReadFull(*p.device, req));
    ASSERT_TRUE(p.device->WriteAll(Frame(reply)));
  });
  ios::DeviceEntry entry;
  entry.Properties.SerialNumber = "00008110-000A1B2C3D4E5F60";
  auto t = connectToUserspaceTunnelLockdown(ql::Background(), p.host, port, entry);
  device.join();
  // Keeps the device end alive past this function, so that the caller can check whether the tunnel
  // has closed its side.
  if (deviceOut) *deviceOut = p.device;
  return t;
}

std::string ReplyWith(std::string_view server, std::string_view client, std::string_view mtu) {
  // Doubled braces are fmt's escape for a literal brace. The MTU is inserted without quotes and so
  // reaches the parser as a JSON number; "70000" gives "mtu":70000.
  return fmt::format(R"({{"serverAddress":"{}","serverRSDPort":58783,"clientParameters":{{"address":"{}","mtu":{}}}}})",
                     server, client, mtu);
}

TEST(UserSpaceTunnelStart, RefusedReplies) {
  struct Case {
    std::string reply;
    int64_t port;
    std::string want;
  };
  // Each of the first four replies has one bad value and asks for port 0, so the interface setup
  // is what fails. The last reply is good and gets past that step, leaving port 65536, one above
  // the limit, to fail at the listener.
  std::vector<Case> cases = {
      {ReplyWith("fd00:1::1", "fd00:1::2", "0"), 0,
       "could not setup tunnel interface. initVirtualInterface: RWCEndpointNew failed: MTU size is zero"},
      {ReplyWith("fd00:1::1", "fd00:1::2", "70000"), 0,
       "could not setup tunnel interface. initVirtualInterface: RWCEndpointNew failed: MTU size 70000 is above 65535"},
      {ReplyWith("10.0.0.1", "fd00:1::2", "1500"), 0,
       "could not setup tunnel interface. the device address '10.0.0.1' is not an IPv6 address"},
      {ReplyWith("fd00:1::1", "10.0.0.2", "1500"), 0,
       "could not setup tunnel interface. initVirtualInterface: AddProtocolAddress("},
      {ReplyWith("fd00:1::1", "fd00:1::2", "1500"), 65536, "could not setup listener. proxy port 65536 is outside 0..65535"},
  };
  for (const auto& c : cases) {
    std::shared_ptr<ql::net::Socket> device;
    auto t = StartWith(c.reply, c.port, &device);
    ASSERT_FALSE(t.has_value()) << c.reply;
    EXPECT_EQ(t.error().Message().substr(0, c.want.size()), c.want) << t.error().Message();
    // The device stream is closed on failure.
    uint8_t b;
    // The end of the stream has to come back as an error, not as a successful read of zero bytes.
    auto n = device->Read(std::span<uint8_t>(&b, 1));
    EXPECT_FALSE(n.has_value());
  }
}

// IPv6 needs 1280: below it segments leave as fragments or not at all.
TEST(UserSpaceTunnelStart, MtuBelowWhatIPv6NeedsIsRefused) {
  const std::string refused = "could not setup tunnel interface. initVirtualInterface: RWCEndpointNew failed: ";
  // 1279 and 1280 sit on either side of the limit. An empty second string marks the value that
  // must start.
  const std::pair<std::string, std::string> cases[] = {
      {"0", refused + "MTU size is zero"},
      {"1", refused + "MTU size 1 is below 1280, the least IPv6 allows"},
      {"1279", refused + "MTU size 1279 is below 1280, the least IPv6 allows"},
      {"1280", ""},
  };
  for (const auto& [mtu, want] : cases) {
    SCOPED_TRACE(mtu);
    std::shared_ptr<ql::net::Socket> device;
    auto t = StartWith(ReplyWith("fd00:1::1", "fd00:1::2", mtu), 0, &device);
    if (want.empty()) {
      ASSERT_TRUE(t.has_value()) << t.error().Message();
      // A tunnel that started has to be closed here, as the checks below are for refused ones.
      EXPECT_TRUE(t->Close().has_value());
      continue;
    }
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Message(), want);
    uint8_t b;
    EXPECT_FALSE(device->Read(std::span<uint8_t>(&b, 1)).has_value()) << "the stream was left open";
  }
}

TEST(UserSpaceTunnelStart, TakenProxyPortFailsAndClosesTheStream) {
  // Port 0 lets the system pick a free port. `taken` stays in scope and keeps it bound while the
  // start tries to listen on the same number.
  auto taken = ql::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken.has_value());
  std::shared_ptr<ql::net::Socket> device;
  auto t = StartWith(ReplyWith("fd00:1::1", "fd00:1::2", "1500"), (*taken)->Port(), &device);
  ASSERT_FALSE(t.has_value());
  // `rfind` with position 0 can match only at the start, which makes this a prefix test. The rest
  // of the message is left open.
  EXPECT_EQ(t.error().Message().rfind("could not setup listener. ", 0), 0u) << t.error().Message();
  uint8_t b;
  EXPECT_FALSE(device->Read(std::span<uint8_t>(&b, 1)).has_value());
}

TEST(UserSpaceTunnelStart, RecordAndIdempotentClose) {
  std::shared_ptr<ql::net::Socket> device;
  auto t = StartWith(ReplyWith("fd00:1::1", "fd00:1::2", "1500"), 0, &device);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  // The address and the RSD port come from the device's reply, the Udid from the serial number
  // that StartWith puts in the entry.
  EXPECT_EQ(t->Address, "fd00:1::1");
  EXPECT_EQ(t->RsdPort, 58783);
  EXPECT_EQ(t->Udid, "00008110-000A1B2C3D4E5F60");
  EXPECT_TRUE(t->UserspaceTUN);
  // The start was asked for port 0, so the record must carry the port actually bound, or clients
  // could not find the proxy.
  ASSERT_GT(t->UserspaceTUNPort, 0);
  // Only loopback listens.
  auto other = ql::net::Dial("tcp", fmt::format("127.0.0.1:{}", t->UserspaceTUNPort));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ((*other)->LocalAddress().rfind("127.0.0.1:", 0), 0u);
  // The copy is made before the first close and stands for the same running tunnel, so closing it
  // afterwards must succeed as well.
  Tunnel copy = *t;
  EXPECT_TRUE(t->Close().has_value());
  EXPECT_TRUE(copy.Close().has_value());
  uint8_t b;
  EXPECT_FALSE(device->Read(std::span<uint8_t>(&b, 1)).has_value());
  // The proxy's listener must go together with the stream: the port that accepted a connection
  // above now refuses one.
  EXPECT_FALSE(ql::net::Dial("tcp", fmt::format("127.0.0.1:{}", t->UserspaceTUNPort)).has_value());
}

// ---- inbound framing ----

std::vector<uint8_t> V6Packet(size_t payload, uint8_t first = 0x60) {
  // The fixed IPv6 header is 40 bytes, and its length field at bytes 4 and 5 counts only what
  // follows it. The high half of `first` is the version; the low half belongs to the traffic
  // class, so 0x6f is still IPv6.
  std::vector<uint8_t> p(40 + payload, 0);
  p[0] = first;
  ql::io::PutBE16(&p[4], uint16_t(payload));
  p[6] = 6;
  // A running pattern instead of zeros, so that a packet cut at the wrong offset doesn't compare
  // equal.
  for (size_t i = 40; i < p.size(); ++i) p[i] = uint8_t(i);
  return p;
}

// Serves its input a few bytes at a time.
class PieceReader : public ql::io::Reader {
 public:
  // `piece` must be above zero; with zero, Read would return no bytes and never advance to the
  // end.
  PieceReader(std::vector<uint8_t> data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  ql::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == data_.size()) return ql::Fail(ql::ErrEndOfStream());
    // The smallest of the three limits wins. With 70 bytes and a piece of 3, a large buffer gets
    // 23 reads of 3 bytes, then one of 1, then the end-of-stream error.
    size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.begin() + long(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  std::vector<uint8_t> data_;
  size_t piece_, pos_ = 0;
};

TEST(PacketFraming, SplitAndMergedPacketsComeOutWhole) {
  // The payload of 1460 makes a packet of 1500 bytes, exactly the MTU given to the framer, and
  // must still pass.
  std::vector<std::vector<uint8_t>> packets = {V6Packet(0), V6Packet(1200), V6Packet(20, 0x6f), V6Packet(1460)};
  std::vector<uint8_t> v4(28, 0);
  v4[0] = 0x45;
  // Unlike the IPv6 field, IPv4's total length includes the header, so 28 is the size of the whole
  // packet.
  ql::io::PutBE16(&v4[2], 28);
  packets.push_back(v4);
  std::vector<uint8_t> stream;
  for (auto& p : packets) stream.insert(stream.end(), p.begin(), p.end());
  // Pieces of 1 and 7 split even the headers. 1000 can end one packet and begin the next in a
  // single read, and the last size offers the entire stream at once.
  for (size_t piece : {size_t(1), size_t(7), size_t(1000), stream.size()}) {
    PieceReader r(stream, piece);
    PacketReader framer(r, 1500);
    for (auto& want : packets) {
      auto got = framer.Next();
      ASSERT_TRUE(got.has_value()) << piece << ": " << got.error().Message();
      EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), want) << piece;
    }
    // Ending on a packet boundary is a plain end of stream, unlike the "unexpected EOF" for a
    // packet that is cut.
    auto end = framer.Next();
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(ql::Is(end.error(), ql::ErrEndOfStream()));
  }
}

TEST(PacketFraming, BadStreamsEndWithAClearError) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string want;
  };
  auto cut = V6Packet(100);
  // The header still promises 100 bytes of payload, but only 30 of them are left.
  cut.resize(70);
  std::vector<uint8_t> v4short(20, 0);
  v4short[0] = 0x45;
  // A total of 8 is less than the 20-byte IPv4 header it should include, so no packet can have it.
  ql::io::PutBE16(&v4short[2], 8);
  std::vector<Case> cases = {
      {V6Packet(1461), "packet of 1501 bytes is longer than the tunnel's MTU of 1500"},
      {{0x00, 1, 2, 3}, "not an IP packet: the first byte is 0x00"},
      {cut, "unexpected EOF"},
      {v4short, "IPv4 packet with a total length of 8 bytes"},
  };
  for (const auto& c : cases) {
    PieceReader r(c.bytes, 3);
    PacketReader framer(r, 1500);
    auto got = framer.Next();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// What the inbound pump lets reach the stack: TCP and ICMPv6 right after the fixed header, with
// their whole header present, for the tunnel's address, exactly as long as the header says.
TEST(InboundFilter, OnlyWholeTcpAndIcmpv6ForTheTunnelsAddress) {
  const auto self = *ql::net::ParseIP("fd00:1::2");
  auto packet = [&](uint8_t next, size_t payload) {
    std::vector<uint8_t> p(40 + payload, 0);
    p[0] = 0x60;
    ql::io::PutBE16(&p[4], uint16_t(payload));
    p[6] = next;
    // Bytes 24 to 39 of the IPv6 header are the destination address.
    std::copy(self.begin(), self.end(), p.begin() + 24);
    // The data offset is in the high half of byte 12 of the TCP header, 40 + 12 = 52 here, and
    // counts 4-byte words: 5 words are 20 bytes. The payload check also keeps this write inside
    // the vector for short packets.
    if (next == 6 && payload >= 20) p[52] = 0x50;  // a data offset of 5: no options
    return p;
  };
  // An int counter, since a uint8_t would wrap to 0 after 255 and the loop would not end.
  for (int next = 0; next < 256; ++next) {
    for (size_t payload = 0; payload <= 60; ++payload) {
      // 20 bytes is the smallest TCP header and 8 the ICMPv6 minimum required here, so the sweep
      // crosses both limits from below.
      const bool want = (next == 6 && payload >= 20) || (next == 58 && payload >= 8);
      auto p = packet(uint8_t(next), payload);
      EXPECT_EQ(!inboundPacketRefusal(p, self).has_value(), want)
          << "next header " << next << ", payload " << payload;
    }
  }
  auto longer = packet(6, 20);
  longer.push_back(0);
  auto shorter = packet(6, 24);
  shorter.resize(60);
  auto cut = packet(6, 20);
  cut.resize(39);
  auto elsewhere = packet(6, 20);
  // Flips the lowest bit of the destination's last byte, turning fd00:1::2 into fd00:1::3.
  elsewhere[39] ^= 1;
  auto v4 = packet(6, 20);
  v4[0] = 0x45;
  auto classed = packet(58, 8);
  classed[0] = 0x6f;  // a traffic class does not matter
  struct Case {
    std::vector<uint8_t> p;
    std::optional<std::string> why;
  };
  // The empty packet is refused for its version, not its length, whereas the 39-byte one has a
  // valid first byte and gets the length message. 43 and 44 are the routing and fragment extension
  // headers: they are refused whatever they carry, because TCP or ICMPv6 must follow the fixed
  // header directly.
  const Case cases[] = {
      {packet(6, 1400), std::nullopt},
      {classed, std::nullopt},
      {longer, "its payload length says 20 bytes, 21 came"},
      {shorter, "its payload length says 24 bytes, 20 came"},
      {cut, "39 bytes are shorter than the IPv6 header"},
      {elsewhere, "not for the tunnel's address"},
      {v4, "not an IPv6 packet"},
      {{}, "not an IPv6 packet"},
      {packet(43, 60), "next header 43 is neither TCP nor ICMPv6"},
      {packet(44, 60), "next header 44 is neither TCP nor ICMPv6"},
      {packet(6, 19), "a TCP segment of 19 bytes"},
      {packet(58, 7), "an ICMPv6 message of 7 bytes"},
  };
  // An empty optional equals only another empty one, so this one comparison covers accepted
  // packets as well as the exact reason for each refusal.
  for (Case c : cases) EXPECT_EQ(inboundPacketRefusal(c.p, self), c.why);
}

TEST(AddressText, Forms) {
  auto text = [](std::string_view s) { return ipText(*ql::net::ParseIP(s)); };
  EXPECT_EQ(text("fd00:0:0:0:0:0:0:1"), "fd00::1");
  EXPECT_EQ(text("::"), "::");
  // The longest run of zero groups is shortened, not the first: three groups win over the earlier
  // two.
  EXPECT_EQ(text("1:0:0:2:0:0:0:3"), "1:0:0:2::3");
  EXPECT_EQ(text("1:2:3:4:5:6:7:8"), "1:2:3:4:5:6:7:8");
  // A single zero group is written out, not replaced by "::".
  EXPECT_EQ(text("1:0:2:3:4:5:6:7"), "1:0:2:3:4:5:6:7");
  // An IPv4 address is held in its IPv4-mapped IPv6 form, and the text shows that prefix.
  EXPECT_EQ(text("10.0.0.1"), "::ffff:10.0.0.1");
}

}  // namespace
}  // namespace ios::tunnel
