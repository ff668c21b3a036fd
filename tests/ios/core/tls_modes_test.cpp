// Both TLS roles of DeviceConnection over a local socket pair, with certificates made by the
// openssl command: full TLS, handshake only, and a pin that does not match.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <thread>

#include "ios/device_connection.h"
#include "platform/net/net.h"
#include "tests/support/sim/env.h"

extern char** environ;

namespace {

ql::plist::Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return ql::plist::Bytes(std::istreambuf_iterator<char>(in), {});
}

// A self-signed certificate and its key, PEM.
bool MakeIdentity(const std::string& dir, const std::string& name, ql::plist::Bytes& cert, ql::plist::Bytes& key) {
  const std::string c = dir + "/" + name + ".crt", k = dir + "/" + name + ".key";
  std::vector<std::string> args = {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=" + name,
                                   "-days", "2", "-keyout", k, "-out", c};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  cert = ReadBytes(c);
  key = ReadBytes(k);
  return !cert.empty() && !key.empty();
}

class TlsModes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl command not installed";
    ql::plist::Bytes hostCert, hostKey, devCert, devKey;
    ASSERT_TRUE(MakeIdentity(dir_.Path(), "host", hostCert, hostKey));
    ASSERT_TRUE(MakeIdentity(dir_.Path(), "device", devCert, devKey));
    host_.HostCertificate = hostCert;
    host_.HostPrivateKey = hostKey;
    host_.DeviceCertificate = devCert;
    device_.HostCertificate = devCert;
    device_.HostPrivateKey = devKey;
    device_.DeviceCertificate = hostCert;
    auto listener = ql::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().Message();
    auto accepted = std::async(std::launch::async, [&] { return (*listener)->Accept(); });
    auto dialed = ql::net::Dial("tcp", (*listener)->Address());
    ASSERT_TRUE(dialed) << dialed.error().Message();
    auto a = accepted.get();
    ASSERT_TRUE(a) << a.error().Message();
    clientSocket_ = std::shared_ptr<ql::net::Stream>(std::move(*dialed));
    serverSocket_ = std::shared_ptr<ql::net::Stream>(std::move(*a));
    client_ = std::make_unique<ios::DeviceConnection>(clientSocket_);
    server_ = std::make_unique<ios::DeviceConnection>(serverSocket_);
  }

  static void Exchange(ios::DeviceConnection& from, ios::DeviceConnection& to, std::string_view text) {
    ASSERT_TRUE(from.Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    std::string got(text.size(), '\0');
    ASSERT_TRUE(ql::io::ReadFull(*to.Reader(), std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    EXPECT_EQ(got, text);
  }

  ql::testsim::TempDir dir_;
  ios::PairRecord host_, device_;
  std::shared_ptr<ql::net::Stream> clientSocket_, serverSocket_;
  std::unique_ptr<ios::DeviceConnection> client_, server_;
};

TEST_F(TlsModes, FullTlsBothRoles) {
  auto server = std::async(std::launch::async, [&] { return server_->EnableSessionSslServerMode(ql::Background(), device_); });
  auto st = client_->EnableSessionSsl(ql::Background(), host_);
  ASSERT_TRUE(st) << st.error().Message();
  auto sst = server.get();
  ASSERT_TRUE(sst) << sst.error().Message();
  EXPECT_TRUE(client_->Encrypted());
  EXPECT_TRUE(server_->Encrypted());
  EXPECT_NE(client_->Conn(), clientSocket_);
  EXPECT_EQ(client_->Reader(), client_->Writer());
  ASSERT_NO_FATAL_FAILURE(Exchange(*client_, *server_, "hello through tls"));
  ASSERT_NO_FATAL_FAILURE(Exchange(*server_, *client_, "and back"));
  // Back to the socket beneath (nothing encrypted goes out from here on).
  client_->DisableSessionSSL();
  EXPECT_FALSE(client_->Encrypted());
  EXPECT_EQ(client_->Conn(), clientSocket_);
  ASSERT_TRUE(client_->Close());
  ASSERT_TRUE(server_->Close());
}

TEST_F(TlsModes, HandshakeOnlyBothRolesThenPlainBytes) {
  auto server = std::async(std::launch::async, [&] { return server_->EnableSessionSslServerModeHandshakeOnly(ql::Background(), device_); });
  auto st = client_->EnableSessionSslHandshakeOnly(ql::Background(), host_);
  ASSERT_TRUE(st) << st.error().Message();
  auto sst = server.get();
  ASSERT_TRUE(sst) << sst.error().Message();
  EXPECT_FALSE(client_->Encrypted());
  EXPECT_EQ(client_->Conn(), clientSocket_);
  // Plain on both sockets: read the raw socket on the other side.
  const std::string text = "plain after the handshake";
  ASSERT_TRUE(client_->Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  std::string got(text.size(), '\0');
  ASSERT_TRUE(ql::io::ReadFull(*serverSocket_, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, text);
}

TEST_F(TlsModes, PeerWithAnotherCertificateFailsTheHandshake) {
  // The client expects its own certificate from the peer, which presents the device one.
  ios::PairRecord wrong = host_;
  wrong.DeviceCertificate = host_.HostCertificate;
  auto server = std::async(std::launch::async, [&] { return server_->EnableSessionSslServerMode(ql::Background(), device_); });
  auto st = client_->EnableSessionSsl(ql::Background(), wrong);
  ASSERT_FALSE(st);
  EXPECT_FALSE(client_->Encrypted());
  EXPECT_EQ(client_->Conn(), clientSocket_);
  (void)clientSocket_->Close();
  EXPECT_FALSE(server.get());
}

TEST_F(TlsModes, HostKeyOfAnotherCertificateIsRefusedBeforeTheHandshake) {
  ios::PairRecord mixed = host_;
  mixed.HostPrivateKey = device_.HostPrivateKey;
  auto st = client_->EnableSessionSsl(ql::Background(), mixed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "tls: private key does not match public key");
  // Nothing was sent: the peer still sees a quiet, open socket.
  ASSERT_TRUE(client_->Send(std::vector<uint8_t>{'o', 'k'}));
  std::array<uint8_t, 2> got{};
  ASSERT_TRUE(ql::io::ReadFull(*serverSocket_, got));
  EXPECT_EQ(got, (std::array<uint8_t, 2>{'o', 'k'}));
}

}  // namespace
