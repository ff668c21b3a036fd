/*
 * Exercises the TLS client, server and handshake-only entry points over loopback TCP. The
 * parameterised tests run once for TLS 1.2 and once for 1.3 against a separate Python or openssl
 * process; the others keep both ends in this process, with a thread where the two sides must act
 * at once. Most peer tests start the process, take the port from its output, dial, and handshake
 * with one pinned certificate. They check the local result, and the Python peer's final "DONE "
 * line tells how the other side saw the same connection.
 */
#include "platform/tls/tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/platform/tls/tls_fixture.h"

using namespace std::chrono_literals;

namespace ql::tls {
namespace {

using namespace ql::tls::testing;

class TlsVersions : public ::testing::TestWithParam<std::string> {
 protected:
  // Turns the value passed to the peer as --tls into the name ProtocolVersion() reports: "1.2"
  // gives "TLSv1.2", anything else "TLSv1.3".
  std::string Want() const { return GetParam() == "1.2" ? "TLSv1.2" : "TLSv1.3"; }
};

TEST_P(TlsVersions, PinnedDeviceAcceptedAndClientCertificatePresented) {
  const auto& c = Certs::Get();
  int port;
  auto peer = StartPeer({"--mode", "full", "--cert", c.PemPath("device"), "--key", c.KeyPath("device"), "--ca",
                         c.PemPath("root"), "--tls", GetParam()},
                        &port);
  auto conn = Client(DialLocal(port), HostOptions());
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ((*conn)->ProtocolVersion(), Want());
  EXPECT_EQ((*conn)->PeerCertificate(), CertificateDerFromPem(c.Pem("device")).value());
  // The peer's first line carries the client certificate it received, as the hex of its DER form.
  // Reading it shows that ours was really sent, and leaves the stream at the start of the echo.
  EXPECT_EQ(ReadLine(**conn), "CLIENT " + Hex(CertificateDerFromPem(c.Pem("host")).value()));
  ASSERT_TRUE((*conn)->WriteAll("hello over tls").has_value());
  // 14 is the length of "hello over tls"; ReadFull waits for the whole buffer, so the echo may
  // arrive in pieces.
  uint8_t buf[14];
  ASSERT_TRUE(ql::io::ReadFull(**conn, buf).has_value());
  EXPECT_EQ(std::string(buf, buf + 14), "hello over tls");
  ASSERT_TRUE((*conn)->Close().has_value());
  EXPECT_EQ(peer->LineAfter("DONE "), "ok");
}

TEST_P(TlsVersions, OtherCertificateFailsTheHandshake) {
  const auto& c = Certs::Get();
  int port;
  auto peer = StartPeer({"--mode", "full", "--cert", c.PemPath("other"), "--key", c.KeyPath("other"), "--tls",
                         GetParam()},
                        &port);
  // The peer serves "other" while HostOptions() pins "device", so the refusal has to come from the
  // pin check.
  auto conn = Client(DialLocal(port), HostOptions());
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Message(),
            "tls handshake: peer certificate rejected: certificate is not the pinned certificate");
  // The server learnt it inside its own handshake (our alert), not from a later hang-up.
  auto done = peer->LineAfter("DONE ");
  ASSERT_TRUE(done.has_value());
  // rfind with position 0 is a prefix test, so whatever detail the peer adds after the prefix does
  // not matter.
  EXPECT_EQ(done->rfind("handshake-failed", 0), 0u) << *done;
}

// The device's handshake-only services: TLS for the handshake, then plain bytes at once, even in
// the same segment as the last handshake record.
TEST_P(TlsVersions, HandshakeOnlyLeavesExactlyThePlainBytes) {
  const auto& c = Certs::Get();
  const std::string plain = "\x1f\x3d\x5b\x79 plain bytes right after the handshake";
  int port;
  auto peer = StartPeer({"--mode", "handshake-only", "--cert", c.PemPath("device"), "--key", c.KeyPath("device"),
                         "--ca", c.PemPath("root"), "--tls", GetParam(), "--plain", plain, "--expect", "4"},
                        &port);
  auto sock = DialLocal(port);
  ASSERT_TRUE(sock);
  auto st = HandshakeOnly(*sock, Role::kClient, HostOptions());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  std::string got(plain.size(), '\0');
  // This reads the raw socket. Had the handshake taken even one byte past its last record, that
  // byte would be missing here and the text would not match.
  ASSERT_TRUE(ql::io::ReadFull(*sock, {reinterpret_cast<uint8_t*>(got.data()), got.size()}).has_value());
  EXPECT_EQ(got, plain);
  ASSERT_TRUE(sock->WriteAll("ping").has_value());
  uint8_t reply[9];
  ASSERT_TRUE(ql::io::ReadFull(*sock, reply).has_value());
  EXPECT_EQ(std::string(reply, reply + 9), "pong:ping");
  // Ending our write side gives the peer an end of stream after "ping", which lets it tell whether
  // anything extra followed the 4 bytes it expects.
  ASSERT_TRUE(sock->Shutdown(net::ShutdownHow::kWrite).has_value());
  EXPECT_EQ(peer->LineAfter("DONE "), "ok") << "we sent bytes beyond the plain request";
}

TEST_P(TlsVersions, HandshakeOnlyServerRole) {
  const auto& c = Certs::Get();
  // Port 0 lets the system pick a free port. The listener has to exist before the peer starts,
  // because the peer is told that port and connects to it.
  auto listener = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  auto peer = PeerProcess::Start({kPython, kPeer, "--mode", "client-handshake-only", "--cert", c.PemPath("host"),
                                  "--key", c.KeyPath("host"), "--tls", GetParam(), "--port",
                                  std::to_string((*listener)->Port()), "--plain", "HELLO", "--expect", "5"});
  ASSERT_TRUE(peer);
  auto sock = (*listener)->Accept();
  ASSERT_TRUE(sock.has_value());
  // The roles are swapped here: this side presents "device" and pins "host", the certificate the
  // peer was started with.
  Options o;
  o.certificate_pem = c.Pem("device");
  o.private_key_pem = c.Key("device");
  o.verify_peer = PinCertificatePem(c.Pem("host")).value();
  auto st = HandshakeOnly(**sock, Role::kServer, o);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  uint8_t hello[5];
  ASSERT_TRUE(ql::io::ReadFull(**sock, hello).has_value());
  EXPECT_EQ(std::string(hello, hello + 5), "HELLO");
  // Five bytes, matching the peer's --expect; it reports them back on its "DONE " line.
  ASSERT_TRUE((*sock)->WriteAll("WORLD").has_value());
  EXPECT_EQ(peer->LineAfter("DONE "), "WORLD");
}

TEST_P(TlsVersions, OpensslServerEcho) {
  const auto& c = Certs::Get();
  std::string flag = GetParam() == "1.2" ? "-tls1_2" : "-tls1_3";
  // Security level 0 is needed because stricter OpenSSL levels reject the device's 1024-bit key
  // and SHA-1 signature. -Verify together with -verify_return_error makes a client certificate
  // that chains to root mandatory, so a completed echo also covers ours. -naccept 1 ends the
  // server after one connection.
  auto peer = PeerProcess::Start({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", flag, "-cert",
                                  c.PemPath("device"), "-key", c.KeyPath("device"), "-cipher", "DEFAULT:@SECLEVEL=0",
                                  "-Verify", "1", "-CAfile", c.PemPath("root"), "-verify_return_error", "-rev",
                                  "-naccept", "1"});
  ASSERT_TRUE(peer);
  auto accept = peer->LineAfter("ACCEPT ");
  ASSERT_TRUE(accept.has_value());
  int port = std::stoi(accept->substr(accept->rfind(':') + 1));
  auto conn = Client(DialLocal(port), HostOptions());
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ((*conn)->ProtocolVersion(), Want());
  ASSERT_TRUE((*conn)->WriteAll("quayline\n").has_value());
  // -rev answers each line reversed.
  std::string line = ReadLine(**conn);
  EXPECT_EQ(line, "enilyauq");
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsVersions, ::testing::Values("1.2", "1.3"),
                         [](const auto& info) { return info.param == "1.2" ? "Tls12" : "Tls13"; });

// Our client against our server: ALPN, groups, client certificate pinned by the server, and the
// peer's close_notify read as end of stream.
TEST(Tls, OwnClientAndServer) {
  const auto& c = Certs::Get();
  auto listener = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  // Starts as an error, so if the thread stops early the check after the join reports "not run".
  Result<std::unique_ptr<Conn>> server_conn = Fail(Error("not run"));
  // Each handshake waits for the other side's messages, so the server needs its own thread while
  // the client runs in this one.
  std::thread server([&] {
    auto s = (*listener)->Accept();
    // ASSERT_TRUE returns only from the lambda, not from the test; the main thread notices through
    // server_conn.
    ASSERT_TRUE(s.has_value());
    Options o;
    o.certificate_pem = c.Pem("device");
    o.private_key_pem = c.Key("device");
    o.verify_peer = PinCertificatePem(c.Pem("host")).value();
    o.alpn = {"h2", "http/1.1"};
    server_conn = Server(std::shared_ptr<net::Stream>(std::move(*s)), o);
  });
  Options o = HostOptions();
  // The same two protocols as the server's list in the opposite order, so "h2" can win only
  // through the server's preference.
  o.alpn = {"http/1.1", "h2"};
  o.groups = {"X25519", "P-256"};
  auto conn = Client(DialLocal((*listener)->Port()), o);
  // The join must come before server_conn is read, since the thread writes it without a lock. It
  // also precedes the asserts because an early return with a joinable thread would terminate the
  // process.
  server.join();
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  ASSERT_TRUE(server_conn.has_value()) << server_conn.error().Message();
  EXPECT_EQ((*server_conn)->AlpnProtocol(), "h2") << "the server's preference wins";
  EXPECT_EQ((*conn)->AlpnProtocol(), "h2");
  EXPECT_EQ((*server_conn)->PeerCertificate(), CertificateDerFromPem(c.Pem("host")).value());
  ASSERT_TRUE((*conn)->WriteAll("abc").has_value());
  ASSERT_TRUE((*conn)->Shutdown(net::ShutdownHow::kWrite).has_value());
  uint8_t b[8];
  // Takes exactly the 3 bytes of "abc", so the next Read can meet only the end of the stream.
  ASSERT_TRUE(ql::io::ReadFull(**server_conn, {b, 3}).has_value());
  auto eof = (*server_conn)->Read(b);
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(Is(eof.error(), ErrEndOfStream()));
  // Half-closed: the other direction still works.
  ASSERT_TRUE((*server_conn)->WriteAll("xyz").has_value());
  ASSERT_TRUE(ql::io::ReadFull(**conn, {b, 3}).has_value());
  EXPECT_EQ(std::string(b, b + 3), "xyz");
}

TEST(Tls, ServerRefusesClientWithoutTheRightCertificate) {
  const auto& c = Certs::Get();
  auto listener = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  Result<std::unique_ptr<Conn>> server_conn = Fail(Error("not run"));
  std::thread server([&] {
    auto s = (*listener)->Accept();
    ASSERT_TRUE(s.has_value());
    Options o;
    o.certificate_pem = c.Pem("device");
    o.private_key_pem = c.Key("device");
    o.verify_peer = PinCertificatePem(c.Pem("host")).value();
    server_conn = Server(std::shared_ptr<net::Stream>(std::move(*s)), o);
  });
  Options o;  // no client certificate at all
  // The client pins the certificate the server really presents, so its own check passes and the
  // failure is the server's refusal.
  o.verify_peer = PinCertificatePem(c.Pem("device")).value();
  auto conn = Client(DialLocal((*listener)->Port()), o);
  server.join();
  // Only the server's result is certain: the client may already have finished its side of the
  // handshake, so its own outcome is checked separately.
  ASSERT_FALSE(server_conn.has_value());
  // TLS 1.3 clients learn of the refusal on their first read.
  if (conn) {
    uint8_t b[1];
    EXPECT_FALSE((*conn)->Read(b).has_value());
  }
}

TEST(Tls, ContextEndsAStalledHandshake) {
  auto listener = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  // Dialing before Accept() works in one thread because the kernel completes the connection in the
  // listener's backlog.
  auto sock = DialLocal((*listener)->Port());
  auto silent = (*listener)->Accept();  // accepts and never answers
  ASSERT_TRUE(silent.has_value());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto conn = Client(sock, HostOptions(), ctx);
  // Joined before the first assert that can return, because destroying a joinable thread
  // terminates the process.
  t.join();
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(Is(conn.error(), ErrCanceled())) << conn.error().Message();
}

TEST(Tls, OversizedRecordIsRefusedBeforeReadingIt) {
  auto listener = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  auto sock = DialLocal((*listener)->Port());
  auto fake = (*listener)->Accept();
  ASSERT_TRUE(fake.has_value());
  // A record header alone: its last two bytes, 0xff 0xff, are the length 65535 quoted in the
  // expected message. No body follows, so code that waited for the body would hang here instead of
  // failing.
  const uint8_t header[] = {0x16, 0x03, 0x03, 0xff, 0xff};
  ASSERT_TRUE((*fake)->WriteAll(header).has_value());
  auto st = HandshakeOnly(*sock, Role::kClient, HostOptions());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "tls handshake: record of 65535 bytes is longer than TLS allows");
}

TEST(Tls, ConfigurationErrorsNeverShowTheKey) {
  const auto& c = Certs::Get();
  const std::string key = c.Key("host");
  // The first line of a PEM file is its BEGIN marker, so the text after the first newline is real
  // key material.
  std::string key_line = key.substr(key.find('\n') + 1, 40);  // a line of the key's base64
  struct Case {
    const char* name;
    Options opts;
    Role role;
    std::string want;
  };
  // Default options carry no verification rule, which a client must have. The same defaults in the
  // server role further down fail on the missing certificate instead.
  Options no_rule;
  Options bad_key = HostOptions();
  // Cutting the PEM in half drops its END line, so no complete key block is left to find.
  bad_key.private_key_pem = key.substr(0, key.size() / 2);
  Options wrong_key = HostOptions();
  // A well-formed key that belongs to another certificate, so parsing succeeds and only the match
  // check can fail.
  wrong_key.private_key_pem = c.Key("device");
  Options bad_cert = HostOptions();
  bad_cert.certificate_pem = "not a certificate";
  Options bad_group = HostOptions();
  bad_group.groups = {"NoSuchCurve"};
  Options bad_alpn = HostOptions();
  bad_alpn.alpn = {""};
  Options server_without_cert;
  std::vector<Case> cases = {
      {"no rule", no_rule, Role::kClient, "tls: a client needs a peer verification rule"},
      {"bad key", bad_key, Role::kClient, "tls: private key: no unencrypted PEM private key found"},
      {"wrong key", wrong_key, Role::kClient, "tls: private key does not match the certificate"},
      {"bad cert", bad_cert, Role::kClient, "tls: certificate: no PEM certificate found"},
      {"bad group", bad_group, Role::kClient, "tls: unknown key-exchange group in \"NoSuchCurve\""},
      {"bad alpn", bad_alpn, Role::kClient, "tls: invalid ALPN protocol name of 0 bytes"},
      {"server without cert", server_without_cert, Role::kServer,
       "tls: a server needs a certificate and a private key"},
  };
  for (const auto& tc : cases) {
    // Nobody accepts or answers on this listener, so each error has to be found from the options
    // alone; a handshake that began would wait for a reply.
    auto listener = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    auto sock = DialLocal((*listener)->Port());
    auto st = HandshakeOnly(*sock, tc.role, tc.opts);
    ASSERT_FALSE(st.has_value()) << tc.name;
    EXPECT_EQ(st.error().Message(), tc.want) << tc.name;
    // Searched separately from the exact comparison above, so a message that leaks key text is
    // reported as such even when its wording changes.
    EXPECT_EQ(st.error().Message().find(key_line), std::string::npos) << tc.name;
  }
  EXPECT_FALSE(PinCertificatePem("garbage").has_value());
}

}  // namespace
}  // namespace ql::tls
