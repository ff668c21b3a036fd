// Device connections on an in-memory stream: whole-buffer sends, the close after a failed send,
// the tunnel stream without TLS, and TLS set-up failures that leave the connection as it was.
#include <gtest/gtest.h>

#include "ios/device_connection.h"
#include "platform/base/log.h"
#include "tests/ios/core/fake_stream.h"

namespace {

using ios_test::FakeStream;

// Keeps the error-level writes in the order they were logged, one entry per write, so the tests
// can check both their number and their position.
std::vector<std::string> ErrorLines(const ql::log::Capture& c) {
  std::vector<std::string> out;
  for (auto& w : c.Writes())
    if (w.find("level=error") != std::string::npos) out.push_back(w);
  return out;
}

// Both kinds of connection go through the same interface and must meet the same contract: one Send
// delivers the whole buffer, however little the stream takes at a time.
TEST(DeviceConnectionSend, WritesWholeBufferInPieces) {
  for (bool tunnel : {false, true}) {
    auto fake = std::make_shared<FakeStream>();
    // With at most 5 bytes taken per write, 1000 bytes need 1000 / 5 = 200 writes, the count
    // checked below.
    fake->writePiece = 5;
    std::unique_ptr<ios::DeviceConnectionInterface> conn;
    if (tunnel) conn = ios::NewDeviceConnectionWithRWC(fake);
    else conn = std::make_unique<ios::DeviceConnection>(fake);
    std::vector<uint8_t> data(1000);
    // The values wrap at 256 and, 7 being odd, repeat only every 256 bytes, so a lost, doubled or
    // swapped 5-byte piece shows up in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    ASSERT_TRUE(conn->Send(data));
    EXPECT_EQ(fake->output, data);
    EXPECT_EQ(fake->writeCalls, 200);
    EXPECT_FALSE(fake->Closed());
  }
}

TEST(DeviceConnectionSend, FailedWriteClosesAndReports) {
  for (bool tunnel : {false, true}) {
    auto fake = std::make_shared<FakeStream>();
    // The stream takes 10 of the 64 bytes and then fails; both numbers must appear in the log
    // line.
    fake->failAfter = 10;
    std::unique_ptr<ios::DeviceConnectionInterface> conn;
    if (tunnel) conn = ios::NewDeviceConnectionWithRWC(fake);
    else conn = std::make_unique<ios::DeviceConnection>(fake);
    // Made anew in each pass, so the count of two error lines covers one kind of connection only.
    ql::log::Capture capture(ql::log::Sink::kStderr);
    std::vector<uint8_t> data(64, 'z');
    auto st = conn->Send(data);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "write: broken pipe");
    EXPECT_TRUE(fake->Closed());
    auto lines = ErrorLines(capture);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("DeviceConnection failed writing 64 bytes, only 10 sent"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("Failed sending: write: broken pipe"), std::string::npos) << lines[1];
    // Later use of the closed connection fails.
    EXPECT_FALSE(conn->Send(data));
  }
}

TEST(DeviceConnectionRWC, TlsIsUnimplementedAndStreamStaysUsable) {
  auto fake = std::make_shared<FakeStream>(std::vector<uint8_t>{'p', 'o', 'n', 'g'});
  auto conn = ios::NewDeviceConnectionWithRWC(fake);
  ios::PairRecord pr;
  // The braced list makes all four calls before the first check runs.
  for (auto st : {conn->EnableSessionSsl(ql::Background(), pr), conn->EnableSessionSslHandshakeOnly(ql::Background(), pr),
                  conn->EnableSessionSslServerMode(ql::Background(), pr), conn->EnableSessionSslServerModeHandshakeOnly(ql::Background(), pr)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "unimplemented");
  }
  std::vector<uint8_t> ping{'p', 'i', 'n', 'g'};
  ASSERT_TRUE(conn->Send(ping));
  EXPECT_EQ(fake->OutputText(), "ping");
  std::array<uint8_t, 4> buf{};
  // Reading "pong" in full shows that the refused calls consumed none of the incoming bytes.
  ASSERT_TRUE(ql::io::ReadFull(*conn->Reader(), buf));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "pong");
  EXPECT_EQ(conn->Writer(), conn->Conn());
  ASSERT_TRUE(conn->Close());
  EXPECT_TRUE(fake->Closed());
}

TEST(DeviceConnectionTls, BadHostKeyPairFailsBeforeAnyByte) {
  auto text = [](std::string_view s) { return ql::plist::Bytes(s.begin(), s.end()); };
  struct Case {
    ql::plist::Bytes cert, key;
    std::string want;
  } cases[] = {
      {{}, {}, "tls: failed to find a certificate in the host certificate PEM data"},
      {text("-----BEGIN CERTIFICATE-----\nnope\n-----END CERTIFICATE-----\n"), text("k"),
       "tls: failed to find a certificate in the host certificate PEM data"},
  };
  // The second case has PEM markers around a body that is no certificate, and an unusable key too;
  // the error still names the certificate.
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeStream>();
    ios::DeviceConnection conn(fake);
    ios::PairRecord pr;
    pr.HostCertificate = c.cert;
    pr.HostPrivateKey = c.key;
    ql::log::Capture capture(ql::log::Sink::kStderr);
    for (auto st : {conn.EnableSessionSsl(ql::Background(), pr), conn.EnableSessionSslHandshakeOnly(ql::Background(), pr)}) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
    auto lines = ErrorLines(capture);
    // One capture spans both calls, hence two lines; only the text of the first is checked.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Error SSL:" + c.want), std::string::npos) << lines[0];
    EXPECT_TRUE(fake->output.empty());
    // The connection still holds the very stream it was given, not a TLS wrapper.
    EXPECT_EQ(conn.Conn(), fake);
    EXPECT_FALSE(conn.Encrypted());
  }
}

}  // namespace
