// The usbmux client on an in-memory stream: daemon address, header bytes, tags, Connect's port
// swap, reply reading limits and the pair-record reply cases.
#include <gtest/gtest.h>

#include "ios/lockdown.h"
#include "ios/usbmux.h"
#include "platform/base/log.h"
#include "platform/plist/plist.h"
#include "tests/ios/core/fake_stream.h"
#include "tests/support/sim/env.h"

namespace {

using ios::UsbMuxConnection;
using ios_test::FakeStream;
using ios_test::MuxFrame;
namespace plist = ql::plist;

struct Mux {
  std::shared_ptr<FakeStream> fake = std::make_shared<FakeStream>();
  UsbMuxConnection conn{std::make_unique<ios::DeviceConnection>(fake)};
};

std::string Xml(const plist::Dict& d) { return plist::EncodeXML(plist::Value(d)); }

// The n-th message the client wrote: header fields and decoded payload.
struct Written {
  uint32_t length, version, request, tag;
  plist::Value payload;
};
std::vector<Written> WrittenMessages(const FakeStream& fake) {
  std::vector<Written> out;
  size_t pos = 0;
  auto le = [&](size_t at) {
    const auto& o = fake.output;
    return uint32_t(o[at]) | uint32_t(o[at + 1]) << 8 | uint32_t(o[at + 2]) << 16 | uint32_t(o[at + 3]) << 24;
  };
  while (pos + 16 <= fake.output.size()) {
    Written w{le(pos), le(pos + 4), le(pos + 8), le(pos + 12), {}};
    auto body = std::span<const uint8_t>(fake.output).subspan(pos + 16, w.length - 16);
    auto v = plist::Decode(body);
    if (v) w.payload = *v;
    out.push_back(w);
    pos += w.length;
  }
  return out;
}

TEST(UsbmuxAddress, GetUsbmuxdSocket) {
  struct Case {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
#ifdef _WIN32
      {std::nullopt, "tcp://127.0.0.1:27015"},
      {"", "tcp://127.0.0.1:27015"},
#else
      // Debian's usbmuxd on its local socket.
      {std::nullopt, "unix:///var/run/usbmuxd"},
      {"", "unix:///var/run/usbmuxd"},
#endif
      {"127.0.0.1:27015", "tcp://127.0.0.1:27015"},
      {"/var/run/usbmuxd", "unix:///var/run/usbmuxd"},
      {"tcp://127.0.0.1:27015", "tcp://tcp://127.0.0.1:27015"},
  };
  for (const auto& c : cases) {
    ql::testsim::ScopedEnv env("USBMUXD_SOCKET_ADDRESS", c.env);
    EXPECT_EQ(ios::GetUsbmuxdSocket(), c.want) << c.env.value_or("<unset>");
  }
}

TEST(UsbmuxAddress, GetSocketTypeAndAddress) {
  auto ok = ios::GetSocketTypeAndAddress("unix:///var/run/usbmuxd");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "unix");
  EXPECT_EQ(ok->second, "/var/run/usbmuxd");
  for (std::string_view bad : {"tcp://tcp://127.0.0.1:27015", "127.0.0.1:27015", ""}) {
    auto r = ios::GetSocketTypeAndAddress(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "Needs scheme://address");
  }
  // A scheme given twice in the variable reaches the caller as this same error.
  ql::testsim::ScopedEnv env("USBMUXD_SOCKET_ADDRESS", "tcp://127.0.0.1:27015");
  auto mux = ios::NewUsbMuxConnectionSimple(ql::Background());
  ASSERT_FALSE(mux);
  EXPECT_EQ(mux.error().Message(), "Needs scheme://address");
}

TEST(UsbmuxHeader, TagsCountFromOneAndLengthCoversHeader) {
  Mux m;
  std::vector<uint8_t> payload(300, 'x');
  ASSERT_TRUE(m.conn.SendBytes(ql::Background(), payload, "first"));
  ASSERT_TRUE(m.conn.SendBytes(ql::Background(), payload, "second"));
  ASSERT_EQ(m.fake->output.size(), 2u * 316);
  const std::vector<uint8_t> first(m.fake->output.begin(), m.fake->output.begin() + 16);
  EXPECT_EQ(first, (std::vector<uint8_t>{0x3c, 0x01, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(m.fake->output[316 + 12], 2);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), m.fake->output.begin() + 16));
}

TEST(UsbmuxHeader, DecodeIsLittleEndian) {
  std::array<uint8_t, 16> b{0x3c, 0x01, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0x78, 0x56, 0x34, 0x12};
  auto h = ios::UsbMuxHeader::Decode(b);
  EXPECT_EQ(h.Length, 316u);
  EXPECT_EQ(h.Version, 1u);
  EXPECT_EQ(h.Request, 8u);
  EXPECT_EQ(h.Tag, 0x12345678u);
  EXPECT_EQ(h.Encode(), b);
}

TEST(UsbmuxHeader, TraceLinesOfSendAndReceive) {
  const auto level = ql::log::GetLevel();
  ql::log::SetLevel(ql::log::Level::kTrace);
  std::vector<std::string> writes;
  {
    ql::log::Capture capture(ql::log::Sink::kStderr);
    Mux m;
    m.fake->AddInput(MuxFrame(Xml({{"MessageType", "Result"}, {"Number", 0u}})));
    EXPECT_TRUE(m.conn.Send(ql::Background(), ios::ReadDevicesType{}));
    EXPECT_TRUE(m.conn.ReadMessage(ql::Background()));
    writes = capture.Writes();
  }
  ql::log::SetLevel(level);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_NE(writes[0].find("msg=\"UsbMux send {ListDevices tetherkit-usbmux tetherkit-usbmux-0.0.1}  on  {1}\""),
            std::string::npos)
      << writes[0];
  EXPECT_NE(writes[1].find("msg=\"UsbMux Receive on {1}\""), std::string::npos) << writes[1];
}

TEST(UsbmuxConnect, PortTravelsByteSwapped) {
  struct Case {
    uint16_t port;
    uint64_t wire;
  } cases[] = {{62078, 32498}, {8100, 42015}, {1, 256}};
  for (const auto& c : cases) {
    Mux m;
    m.fake->AddInput(MuxFrame(Xml({{"MessageType", "Result"}, {"Number", 0u}})));
    ASSERT_TRUE(m.conn.Connect(ql::Background(), 0x1'0000'0007LL, c.port));
    auto msgs = WrittenMessages(*m.fake);
    ASSERT_EQ(msgs.size(), 1u);
    const plist::Dict* d = msgs[0].payload.AsDict();
    ASSERT_NE(d, nullptr);
    std::vector<std::string> keys;
    for (const auto& [k, v] : *d) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"BundleID", "ClientVersionString", "MessageType", "ProgName",
                                              "kLibUSBMuxVersion", "DeviceID", "PortNumber"}));
    EXPECT_EQ(*d->Find("PortNumber"), plist::Value(c.wire)) << c.port;
    EXPECT_EQ(*d->Find("DeviceID"), plist::Value(7u));  // low 32 bits
    EXPECT_EQ(*d->Find("kLibUSBMuxVersion"), plist::Value(3u));
    EXPECT_EQ(*d->Find("MessageType"), plist::Value("Connect"));
    EXPECT_EQ(*d->Find("BundleID"), plist::Value("tetherkit.control"));
  }
}

TEST(UsbmuxConnect, RefusalsAndUndecodableResult) {
  {
    Mux m;
    m.fake->AddInput(MuxFrame(Xml({{"MessageType", "Result"}, {"Number", 3u}})));
    auto st = m.conn.Connect(ql::Background(), 1, 8100);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "Failed connecting to service, error code:3");
  }
  {
    Mux m;
    m.fake->AddInput(MuxFrame(Xml({{"MessageType", "Result"}, {"Number", 5u}})));
    auto ld = m.conn.ConnectLockdown(ql::Background(), 1);
    ASSERT_FALSE(ld);
    EXPECT_EQ(ld.error().Message(), "Failed connecting to Lockdown with error code:5");
    auto msgs = WrittenMessages(*m.fake);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(*msgs[0].payload.AsDict()->Find("PortNumber"), plist::Value(32498u));
  }
  {
    // A result that does not decode counts as success; the socket then belongs to the lockdown connection.
    Mux m;
    m.fake->AddInput(MuxFrame("not a property list"));
    auto ld = m.conn.ConnectLockdown(ql::Background(), 1);
    ASSERT_TRUE(ld) << ld.error().Message();
    EXPECT_TRUE(ql::Is(m.conn.ReadMessage(ql::Background()).error(), ql::ErrEndOfStream()));
  }
  {
    // Connect reads the reply even when the request could not be written; the read's error is returned.
    Mux m;
    m.fake->failAfter = 0;
    auto st = m.conn.Connect(ql::Background(), 1, 8100);
    ASSERT_FALSE(st);
    EXPECT_TRUE(ql::Is(st.error(), ql::ErrEndOfStream())) << st.error().Message();
  }
}

TEST(UsbmuxReadMessage, LengthsFromTheDaemon) {
  {
    Mux m;
    m.fake->AddInput(MuxFrame(""));
    auto msg = m.conn.ReadMessage(ql::Background());
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->Header.Length, 16u);
    EXPECT_TRUE(msg->Payload.empty());
  }
  {
    Mux m;
    m.fake->AddInput(MuxFrame(std::string(40, 'a'), 1, 100));
    m.fake->readPiece = 7;  // arrives in pieces
    auto msg = m.conn.ReadMessage(ql::Background());
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().Message(), "Error 'EOF' while reading usbmux package. Only 40 bytes received instead of 84");
    EXPECT_TRUE(ql::Is(msg.error(), ql::ErrEndOfStream()));
  }
  for (long bad : {0L, 15L}) {
    Mux m;
    m.fake->AddInput(MuxFrame("", 1, bad));
    auto msg = m.conn.ReadMessage(ql::Background());
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().Message(),
              fmt::format("usbmux protocol error: message Length {} is below the 16-byte header", bad));
  }
  {
    // A length far beyond anything the daemon sends is refused before reading (or allocating) it.
    Mux m;
    m.fake->AddInput(MuxFrame("abc", 1, 0xFFFFFFFFL));
    auto msg = m.conn.ReadMessage(ql::Background());
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().Message(),
              "usbmux protocol error: message Length 4294967295 exceeds the limit of 67108864 bytes");
  }
  {
    Mux m;
    m.fake->AddInput(std::string_view("\x20\x00\x00", 3));
    auto msg = m.conn.ReadMessage(ql::Background());
    ASSERT_FALSE(msg);
    EXPECT_TRUE(ql::Is(msg.error(), ql::ErrEndOfStream()));
  }
}

TEST(UsbmuxRelease, ReleasedConnectionIsGone) {
  Mux m;
  auto released = m.conn.ReleaseDeviceConnection();
  ASSERT_NE(released, nullptr);
  auto st = m.conn.Send(ql::Background(), ios::ReadDevicesType{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(ql::Is(st.error(), ql::ErrEndOfStream()));
  EXPECT_TRUE(ql::Is(m.conn.ReadMessage(ql::Background()).error(), ql::ErrEndOfStream()));
  EXPECT_TRUE(m.conn.Close());
  EXPECT_FALSE(m.fake->Closed());
  std::vector<uint8_t> bytes{1, 2, 3};
  EXPECT_TRUE(released->Send(bytes));
  EXPECT_EQ(m.fake->output, bytes);
}

TEST(UsbmuxListDevices, RepliesAndFailures) {
  {
    Mux m;
    plist::Dict props{{"ConnectionSpeed", 480000000u}, {"ConnectionType", "USB"}, {"DeviceID", 3u},
                      {"LocationID", 0u}, {"ProductID", 4776u}, {"SerialNumber", "udid-a"}};
    plist::Dict second = props;
    second.Set("SerialNumber", "udid-b");
    second.Set("DeviceID", 9u);
    m.fake->AddInput(MuxFrame(Xml({{"DeviceList", plist::Array{
        plist::Dict{{"DeviceID", 3u}, {"MessageType", "Attached"}, {"Properties", props}},
        plist::Dict{{"DeviceID", 9u}, {"MessageType", "Attached"}, {"Properties", second}}}}})));
    auto list = m.conn.ListDevices(ql::Background());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->DeviceList.size(), 2u);
    const auto& e = list->DeviceList[0];
    EXPECT_EQ(e.DeviceID, 3);
    EXPECT_EQ(e.MessageType, "Attached");
    EXPECT_EQ(e.Properties.ConnectionSpeed, 480000000);
    EXPECT_EQ(e.Properties.ConnectionType, "USB");
    EXPECT_EQ(e.Properties.ProductID, 4776);
    EXPECT_FALSE(e.SupportsRsd());
    EXPECT_EQ(list->DeviceList[1].DeviceID, 9);
    EXPECT_EQ(list->String(), "udid-a\nudid-b\n");
    auto msgs = WrittenMessages(*m.fake);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].payload, plist::Value(plist::Dict{{"MessageType", "ListDevices"},
                                                        {"ProgName", "tetherkit-usbmux"},
                                                        {"ClientVersionString", "tetherkit-usbmux-0.0.1"}}));
  }
  {
    Mux m;
    m.fake->AddInput(MuxFrame("\x01\x02 junk"));
    auto list = m.conn.ListDevices(ql::Background());
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->DeviceList.empty());
    EXPECT_EQ(ios::DeviceList{}.String(), "");
  }
  {
    Mux m;
    m.fake->failAfter = 0;
    auto list = m.conn.ListDevices(ql::Background());
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().Message(), "Failed sending to usbmux requesting devicelist: write: broken pipe");
  }
  {
    Mux m;
    auto list = m.conn.ListDevices(ql::Background());
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().Message(), "Failed getting devicelist: EOF");
  }
}

TEST(UsbmuxReadPair, ReplyCases) {
  const std::string secret = "-----BEGIN PRIVATE KEY-----\nSECRETSECRET\n-----END PRIVATE KEY-----\n";
  plist::Dict record{{"HostID", "HOST"},
                     {"SystemBUID", "BUID"},
                     {"HostCertificate", plist::Bytes{'c'}},
                     {"HostPrivateKey", plist::Bytes(secret.begin(), secret.end())},
                     {"DeviceCertificate", plist::Bytes{'d'}},
                     {"EscrowBag", plist::Bytes{1, 2}},
                     {"WiFiMACAddress", "aa:bb"},
                     {"RootCertificate", plist::Bytes{'r'}},
                     {"RootPrivateKey", plist::Bytes{'k'}}};
  for (bool binary : {false, true}) {
    Mux m;
    plist::Bytes data = binary ? plist::EncodeBinary(plist::Value(record))
                               : [&] { auto x = Xml(record); return plist::Bytes(x.begin(), x.end()); }();
    m.fake->AddInput(MuxFrame(Xml({{"PairRecordData", data}})));
    auto pr = m.conn.ReadPair(ql::Background(), "udid-1");
    ASSERT_TRUE(pr) << pr.error().Message();
    EXPECT_EQ(pr->HostID, "HOST");
    EXPECT_EQ(pr->SystemBUID, "BUID");
    EXPECT_EQ(std::string(pr->HostPrivateKey.begin(), pr->HostPrivateKey.end()), secret);
    EXPECT_EQ(pr->EscrowBag, (plist::Bytes{1, 2}));
    EXPECT_EQ(pr->WiFiMACAddress, "aa:bb");
    EXPECT_EQ(pr->RootPrivateKey, plist::Bytes{'k'});
    auto msgs = WrittenMessages(*m.fake);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(*msgs[0].payload.AsDict()->Find("PairRecordID"), plist::Value("udid-1"));
    EXPECT_EQ(*msgs[0].payload.AsDict()->Find("MessageType"), plist::Value("ReadPairRecord"));
    EXPECT_EQ(*msgs[0].payload.AsDict()->Find("kLibUSBMuxVersion"), plist::Value(3u));
  }

  struct Failure {
    std::string reply;
    std::string wantPrefix;
  };
  // Pair data that is a property list but not a record, and so never decodes as one.
  std::string notARecord = Xml({{"PairRecordData", plist::Bytes{'h', 'i'}}});
  std::string secretReply = "\x01\x02" + secret;  // not a property list, with the key inside
  Failure failures[] = {
      {Xml({{"MessageType", "Result"}, {"Number", 2u}}), "ReadPair failed with errorcode '2', is the device paired?"},
      {Xml({{"PairRecordData", "text, not data"}}), "ReadPair failed with errorcode '0', is the device paired?"},
      {notARecord, "Failed decoding pair record plist 2 bytes"},
      {secretReply, fmt::format("Failed decoding pair record plist {} bytes and err plist: ", secretReply.size())},
  };
  for (const auto& f : failures) {
    Mux m;
    m.fake->AddInput(MuxFrame(f.reply));
    auto pr = m.conn.ReadPair(ql::Background(), "udid-1");
    ASSERT_FALSE(pr);
    const std::string& text = pr.error().Message();
    EXPECT_EQ(text.substr(0, f.wantPrefix.size()), f.wantPrefix) << text;
    // Neither the bytes nor their hex form reach the message.
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("5345435245"), std::string::npos) << text;
    EXPECT_EQ(text.find("0102"), std::string::npos) << text;
  }
  {
    Mux m;
    auto pr = m.conn.ReadPair(ql::Background(), "udid-1");
    ASSERT_FALSE(pr);
    EXPECT_EQ(pr.error().Message(), "Error reading PairRecord: EOF");
  }
}

}  // namespace
