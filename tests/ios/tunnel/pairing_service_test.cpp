// The pairing conversation against the simulator's untrusted tunnel service (a device written on
// python3-cryptography and big-number SRP, over python3-h2 and the simulator's XPC codec).
#include <cstdlib>
#include <filesystem>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ios/remotexpc.h"
#include "ios/tunnel/pairing_crypto.h"
#include "ios/tunnel/pairing_service.h"
#include "ios/tunnel_connect.h"
#include "platform/base/log.h"
#include "tests/support/sim/sim.h"

namespace ios::tunnel {
namespace {

using json = nlohmann::json;
using ql::testsim::Simulator;

const ql::Context kBg = ql::Context::Background();
// The same constant names the service in the simulator and in the lookups, so the two sides cannot
// drift apart.
constexpr std::string_view kSvc = untrustedTunnelServiceName;

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

ql::Bytes FromBase64(const std::string& s) { return decodeBase64(s).value(); }

// The public key (PKIX DER) of a PKCS #1 RSA private key, empty when it does not parse as one.
ql::Bytes PublicOfPKCS1(const ql::Bytes& der) {
  const unsigned char* p = der.data();
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  // d2i_PrivateKey moves p past what it has read. Comparing p with the end therefore rejects a key
  // followed by extra bytes. EVP_PKEY_free accepts null, so both failures can share this branch.
  if (!k || p != der.data() + der.size()) {
    EVP_PKEY_free(k);
    return {};
  }
  // With a null output i2d_PUBKEY only returns the length. The second call writes the bytes and
  // advances its pointer, which is why w is separate from the buffer.
  ql::Bytes out(i2d_PUBKEY(k, nullptr));
  unsigned char* w = out.data();
  i2d_PUBKEY(k, &w);
  int bits = EVP_PKEY_get_bits(k);
  EVP_PKEY_free(k);
  // A key of another size also gives an empty result, so comparing with what the host sent checks
  // the 2048 bits as well.
  return bits == 2048 ? out : ql::Bytes{};
}

// Holds one host identity for the whole suite, and for each test a simulated device and a
// connection to it. A test calls Start once, then Connect for each variant it wants to talk to,
// and then works through service_. Sharing the identity lets a test give the device this host's
// public key in advance.
class PairingSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test runs going on at the same time out of each other's directory.
    dir_ = new std::string(std::filesystem::temp_directory_path() / ("quayline-pairing-" + std::to_string(getpid())));
    std::filesystem::create_directories(*dir_);
    auto pm = NewPairRecordManager(*dir_);
    ASSERT_TRUE(pm) << pm.error().Message();
    pm_ = new PairRecordManager(std::move(*pm));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete pm_;
  }
  void TearDown() override {
    // A test may have raised the level to debug, and the level is global, so it is put back for
    // the tests that follow.
    ql::log::SetLevel(ql::log::Level::kInfo);
    // Drops the connection while the simulator is still there, since sim_ lives until the fixture
    // is destroyed.
    service_.reset();
  }

  // One device whose tunnel offers the pairing service under several names, each with its options.
  void Start(const std::map<std::string, json>& variants) {
    // The suffix becomes part of the service name while the handler stays the same, so ".m2" is
    // the same pairing service with other options. An empty suffix gives the plain name.
    json services = json::object();
    for (const auto& [suffix, opts] : variants)
      services[std::string(kSvc) + suffix] = {{"kind", "xpc"}, {"handler", kSvc}, {"options", opts}};
    auto s = Simulator::Start({{"devices", json::array({{{"product_version", "17.2"}, {"rsd", {{"services", services}}}}})}});
    ASSERT_TRUE(s) << s.error().Message();
    sim_.emplace(std::move(*s));
    info_ = sim_->Info()["rsd"][0];
    device_.Properties.SerialNumber = sim_->Udid();
    device_.Address = info_["address"];
  }

  // The route's own steps: TCP, HTTP/2, the XPC set-up.
  void Connect(const std::string& suffix) {
    // The port is read from the simulator's own table, so these tests do not depend on the
    // discovery lookup, which has its own test below.
    int port = info_["services"][std::string(kSvc) + suffix];
    auto sock = ConnectTUNDevice(kBg, device_.Address, port, device_);
    ASSERT_TRUE(sock) << sock.error().Message();
    auto h = http::NewHttpConnection(kBg, std::shared_ptr<ql::net::Stream>(std::move(*sock)));
    ASSERT_TRUE(h) << h.error().Message();
    auto x = CreateXpcConnection(kBg, std::move(*h));
    ASSERT_TRUE(x) << x.error().Message();
    // Each layer is moved into the next, which leaves service_ as the fixture's only handle on the
    // connection. A new Connect replaces it.
    service_ = std::make_unique<tunnelService>(std::move(*x), *pm_);
  }

  // The device's log of what the host sent, in order.
  std::vector<json> Pairing(size_t atLeast) {
    // The device logs from its own process, so the test waits until enough pairing entries have
    // come in. Entries accumulate over all connections to the simulator, so a second pairing in
    // one test must be counted on top of the first.
    auto log = sim_->WaitForLog([&](const std::vector<json>& l) {
      size_t n = 0;
      for (const auto& e : l) n += e.value("layer", "") == "pairing";
      return n >= atLeast;
    });
    std::vector<json> out;
    for (auto& e : log)
      if (e.value("layer", "") == "pairing") out.push_back(e);
    return out;
  }

  // Builds the log's form of an item list: an array of pairs of type number and hex text.
  static json Items(std::initializer_list<std::pair<int, std::string>> items) {
    json a = json::array();
    for (const auto& [t, v] : items) a.push_back({t, v});
    return a;
  }

  inline static std::string* dir_;
  inline static PairRecordManager* pm_;
  std::optional<Simulator> sim_;
  json info_;
  DeviceEntry device_;
  std::unique_ptr<tunnelService> service_;
};

TEST_F(PairingSim, VerifyAcceptedThenListener) {
  // The device already knows this host's key, so pair-verify succeeds and no setup is needed.
  Start({{"", {{"host_key", Hex(pm_->selfId.PublicKey)}, {"port", 50123}}}});
  Connect("");
  // Started before pairing, so that the single line expected at the end also shows that an
  // accepted verify logs nothing.
  ql::log::Capture cap(ql::log::Sink::kStderr);
  auto st = service_->ManualPair(kBg);
  ASSERT_TRUE(st) << st.error().Message();
  auto l = service_->createTunnelListener(kBg);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->TunnelPort, 50123u);

  // Eight entries: the handshake, two verify events, the device's check, its stream keys, the
  // sealed listener request, and two entries about the listener.
  auto log = Pairing(8);
  ASSERT_EQ(log.size(), 8u) << json(log).dump();
  // Pairs of log index and sequence number. Entries 3 and 4 are the device's own notes, so the
  // host's fourth message is at index 5.
  for (auto [i, seq] : {std::pair{0, 1}, {1, 2}, {2, 3}, {5, 4}}) {
    EXPECT_EQ(log[i]["seq"], seq);
    EXPECT_EQ(log[i]["seq_kind"], "UInt64");
    EXPECT_EQ(log[i]["originatedBy"], "host");
    EXPECT_EQ(log[i]["mangled"], "RemotePairing.ControlChannelMessageEnvelope");
  }
  EXPECT_EQ(log[0]["request"], json::parse(R"({"handshake":{"_0":{"hostOptions":{"attemptPairVerify":true},
                                              "wireProtocolVersion":19}}})"));
  EXPECT_EQ(log[1]["kind"], "verifyManualPairing");
  EXPECT_EQ(log[1]["startNewSession"], true);
  ASSERT_EQ(log[1]["items"].size(), 2u);
  EXPECT_EQ(log[1]["items"][0], json({6, "01"}));
  EXPECT_EQ(log[1]["items"][1][0], 3);
  // 64 hex digits are a 32-byte key.
  EXPECT_EQ(log[1]["items"][1][1].get<std::string>().size(), 64u);
  EXPECT_EQ(log[2]["startNewSession"], false);
  EXPECT_EQ(log[2]["sendingHost"], "");
  EXPECT_EQ(log[2]["items"][0], json({6, "03"}));
  EXPECT_EQ(log[2]["items"][1][0], 5);
  // The whole entry is compared, so an extra or missing field fails too.
  EXPECT_EQ(log[3], json({{"layer", "pairing"}, {"udid", sim_->Udid()}, {"event", "check"}, {"step", "verify3"},
                          {"identifier", pm_->selfId.Identifier}, {"signature_ok", true}}));
  EXPECT_EQ(log[4]["event"], "stream_keys");
  EXPECT_EQ(log[4]["source"], "verify");  // no SRP ran
  // The listener request is the first sealed message: nonce all zero, the RSA key as base64.
  EXPECT_EQ(log[5]["nonce"], "000000000000000000000000");
  const json& req = log[5]["payload"]["request"]["_0"]["createListener"];
  EXPECT_EQ(req["transportProtocolType"], "quic");
  // The listener returns the private key, and the public half derived from it must be the one the
  // device was sent. Otherwise the host would hold a key that the device does not expect.
  EXPECT_EQ(FromBase64(req["key"]), PublicOfPKCS1(l->PrivateKey));
  EXPECT_EQ(log[6]["step"], "listener");
  EXPECT_EQ(log[6]["host_key_bits"], 2048);
  EXPECT_EQ(log[7]["event"], "listener_key");
  EXPECT_EQ(Hex(l->DevicePublicKey), log[7]["key"].get<std::string>());

  auto lines = cap.Writes();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=info msg=\"create tunnel listener\"\n"), std::string::npos) << lines[0];
}

TEST_F(PairingSim, VerifyRefusedThenSetup) {
  // Without host_key the device does not know this host, so verify is refused and ManualPair has
  // to go on to pair-setup.
  Start({{"", json::object()}, {".nokey", {{"verify_no_key", true}}}});
  Connect("");
  // The first of the two expected lines is written at debug level and would not appear otherwise.
  ql::log::SetLevel(ql::log::Level::kDebug);
  ql::log::Capture cap(ql::log::Sink::kStderr);
  auto st = service_->ManualPair(kBg);
  ASSERT_TRUE(st) << st.error().Message();
  auto lines = cap.Writes();
  // The order matters: the device is told of the failure before the host logs it and turns to
  // setup.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=debug msg=\"send pair verify failed event\"\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("level=info msg=\"pair verify failed\" error=authentication\n"), std::string::npos) << lines[1];
  auto l = service_->createTunnelListener(kBg);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->TunnelPort, 61234u);

  auto log = Pairing(15);
  ASSERT_EQ(log.size(), 15u) << json(log).dump();
  std::vector<std::string> what;
  // Reduces each entry to a short text: a message from the host becomes number and form, such as
  // "4:event", and the device's own entries give just their event name.
  for (const auto& e : log) what.push_back(e["event"] == "recv" ? fmt::format("{}:{}", e["seq"].get<int>(), e["form"].get<std::string>())
                                                               : e["event"].get<std::string>());
  // The numbers run from 1 to 9 without a gap across verify, setup and the sealed messages. The
  // stream keys come before message 8, the first sealed one.
  EXPECT_EQ(what, (std::vector<std::string>{"1:request", "2:event", "3:event", "check", "4:event", "5:event", "6:event",
                                            "check", "7:event", "check", "stream_keys", "8:encrypted", "9:encrypted", "check", "listener_key"}));
  EXPECT_EQ(log[4]["name"], "pairVerifyFailed");
  EXPECT_EQ(log[5]["kind"], "setupManualPairing");
  EXPECT_EQ(log[5]["startNewSession"], true);
  EXPECT_EQ(log[5]["items"], Items({{0, "00"}, {6, "01"}}));
  EXPECT_EQ(log[6]["startNewSession"], false);
  EXPECT_EQ(log[6]["items"][0], json({6, "03"}));
  EXPECT_EQ(log[6]["items"][1][0], 3);  // A
  EXPECT_EQ(log[6]["items"][2][0], 4);  // M1
  EXPECT_EQ(log[7]["m1_ok"], true);
  // This setup step names the host, while the verify event in the test above leaves sendingHost
  // empty.
  EXPECT_EQ(log[8]["sendingHost"], "quayline-host");
  EXPECT_EQ(log[8]["items"][0], json({6, "05"}));
  EXPECT_EQ(log[9]["signature_ok"], true);
  EXPECT_EQ(log[9]["identifier"], pm_->selfId.Identifier);
  EXPECT_EQ(log[9]["host_key"], Hex(pm_->selfId.PublicKey));
  // Compared as a whole, so any change to the device info shows here. Only accountID depends on
  // the host identity; the other values are the same on each run.
  EXPECT_EQ(log[9]["info"], json({{"accountID", pm_->selfId.Identifier},
                                  {"altIRK", "5e8a0d31c47729b613f0629e48d5a10c"},
                                  {"btAddr", "FF:DD:99:66:BB:AA"},
                                  {"mac", "02514c000001"},
                                  {"model", "tetherkit"},
                                  {"name", "host-name"},
                                  {"remotepairing_serial_number", "remote-serial"}}));
  EXPECT_EQ(log[10]["source"], "setup");
  // After a setup the unlock key request is the first sealed message, so it takes nonce 0 and the
  // listener request nonce 1. After an accepted verify the listener request comes first and takes
  // nonce 0 itself.
  EXPECT_EQ(log[11]["nonce"], "000000000000000000000000");
  EXPECT_EQ(log[11]["payload"], json::parse(R"({"request":{"_0":{"createRemoteUnlockKey":{}}}})"));
  EXPECT_EQ(log[12]["nonce"], "010000000000000000000000");
  EXPECT_TRUE(log[12]["payload"]["request"]["_0"].contains("createListener"));

  // A verify 2 without a public key: the device is told, then pair-setup runs all the same.
  service_.reset();
  // Same device and same log, but a new connection, so its messages are counted after the entries
  // of the first pairing.
  Connect(".nokey");
  ql::log::Capture cap2(ql::log::Sink::kStderr);
  st = service_->ManualPair(kBg);
  ASSERT_TRUE(st) << st.error().Message();
  lines = cap2.Writes();
  // The level is still debug, so a single line shows that this way of failing does not write the
  // debug line seen in the first pairing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"pair verify failed\" error=\"verifyPair: did not get public key from device. "
                          "Can not verify pairing\"\n"),
            std::string::npos)
      << lines[0];
  // The first 15 entries belong to the first pairing, and the loop below skips them. This one adds
  // 10: seven messages from the host and three notes by the device.
  log = Pairing(15 + 10);
  std::vector<std::string> names;
  for (size_t i = 15; i < log.size(); ++i)
    if (log[i]["event"] == "recv") names.push_back(log[i]["form"] == "event" ? log[i]["name"].get<std::string>() : "other");
  // Only one pairingData comes before pairVerifyFailed, because the second verify event is not
  // sent without the device's key. The three after it are the setup, and the last "other" is the
  // sealed unlock key request.
  EXPECT_EQ(names, (std::vector<std::string>{"other", "pairingData", "pairVerifyFailed", "pairingData", "pairingData",
                                             "pairingData", "other"}));
}

TEST_F(PairingSim, Failures) {
  // The two variants with host_key pass verify, so their fault shows only in the listener reply.
  // The variants ".m2" and ".s6" leave it out because their faults lie in pair-setup, which runs
  // only after a refused verify.
  Start({{".m2", {{"wrong_m2", true}}},
         {".s6", {{"bad_setup6", true}}},
         {".nopk", {{"host_key", Hex(pm_->selfId.PublicKey)}, {"listener", {{"devicePublicKey", nullptr}}}}},
         {".pknum", {{"host_key", Hex(pm_->selfId.PublicKey)}, {"listener", {{"devicePublicKey", 5}}}}},
         {".silent", {{"silent_after", "verify1"}}}});
  struct Case {
    std::string variant;
    bool pairFails;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {".m2", true, "ManualPair: failed to setup SRP session key: setupSessionKey: could not verify server proof"},
           {".s6", true, "ManualPair: failed to exchange device info: chacha20poly1305: message authentication failed"},
           {".nopk", false, "no public key found"},
           {".pknum", false, "public key is not a string"},
       }) {
    SCOPED_TRACE(c.variant);
    Connect(c.variant);
    // Each case gets its own ten seconds, so a device that hangs ends that case with an error
    // instead of blocking the run.
    auto [ctx, cancel] = ql::WithTimeout(kBg, std::chrono::seconds(10));
    auto st = service_->ManualPair(ctx);
    if (c.pairFails) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.err);
      // A pairing that fails in setup must leave no cipher behind, even when it fails as late as
      // the device info exchange.
      EXPECT_FALSE(service_->hasCipher());
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    auto l = service_->createTunnelListener(ctx);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), c.err);
  }

  // A device that stops answering: both tries end with the caller's context, then pairing gives up.
  Connect(".silent");
  // One deadline covers both tries. Verify uses it up waiting, and setup then finds it already
  // passed.
  auto [ctx, cancel] = ql::WithTimeout(kBg, std::chrono::milliseconds(1000));
  auto t0 = std::chrono::steady_clock::now();
  auto st = service_->ManualPair(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(ql::Is(st.error(), ql::ErrDeadlineExceeded())) << st.error().Message();
  // The prefix belongs to the setup step, which shows that the timeout in verify did not end
  // ManualPair by itself. The deadline error must still be found beneath the added text.
  EXPECT_TRUE(st.error().Message().starts_with("ManualPair: failed to initiate manual pairing: ")) << st.error().Message();
  // Well above the one second allowed, to leave room for a slow machine, but low enough to catch a
  // try that waits without regard to the context.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(PairingListenerReply, PortAndKey) {
  // A real key, so that the accepted cases parse. Its 1024 bits show that the reply reader does
  // not insist on the 2048 bits the host uses for its own key.
  auto spki = newRSAKey(1024);
  ASSERT_TRUE(spki);
  // Encoded by the code that writes outgoing payloads, which gives JSON text; the next line takes
  // the bare base64 string out of it.
  std::string b64 = payloadToJSON(xpc::Dict{{"k", spki->PublicKey}}).value();
  b64 = json::parse(b64)["k"];
  ql::Bytes trailing = spki->PublicKey;
  // One byte after a complete key: it still parses, so only a check for leftover bytes can reject
  // it.
  trailing.push_back(0);
  std::string b64trailing = json::parse(payloadToJSON(xpc::Dict{{"k", trailing}}).value())["k"];
  // Puts the fields where readListenerReply looks for them: response, _1, createListener.
  auto reply = [](xpc::Dict fields) {
    return xpc::Dict{{"response", xpc::Dict{{"_1", xpc::Dict{{"createListener", std::move(fields)}}}}}};
  };
  struct Case {
    xpc::Dict fields;
    std::string err;  // empty: succeeds
    uint64_t port = 0;
  };
  // Ports are doubles because that is how JSON numbers arrive. 1 and 65535 pass while 0 and 65536
  // do not, and 443.5 fails for its fraction. 1e300 has to be refused while it is still a double,
  // since converting it to an integer would be undefined behaviour. "AAA" and the text with a line
  // break are not accepted as base64, whereas "AAAA" decodes to three zero bytes and fails only as
  // a key.
  for (const Case& c : std::vector<Case>{
           {{{"port", 1.0}, {"devicePublicKey", b64}}, "", 1},
           {{{"port", 65535.0}, {"devicePublicKey", b64}}, "", 65535},
           {{{"devicePublicKey", b64}}, "no port found"},
           {{{"port", "61234"}, {"devicePublicKey", b64}}, "port is not a number but string"},
           {{{"port", 0.0}, {"devicePublicKey", b64}}, "port 0 is not a whole number from 1 to 65535"},
           {{{"port", 65536.0}, {"devicePublicKey", b64}}, "port 65536 is not a whole number from 1 to 65535"},
           {{{"port", -1.0}, {"devicePublicKey", b64}}, "port -1 is not a whole number from 1 to 65535"},
           {{{"port", 443.5}, {"devicePublicKey", b64}}, "port 443.5 is not a whole number from 1 to 65535"},
           {{{"port", 1e300}, {"devicePublicKey", b64}}, "port 1e+300 is not a whole number from 1 to 65535"},
           {{{"port", 9.0}}, "no public key found"},
           {{{"port", 9.0}, {"devicePublicKey", int64_t(5)}}, "public key is not a string"},
           {{{"port", 9.0}, {"devicePublicKey", "AAA"}}, "illegal base64 data"},
           {{{"port", 9.0}, {"devicePublicKey", "AA\nAA"}}, "illegal base64 data"},
           {{{"port", 9.0}, {"devicePublicKey", "AAAA"}}, "x509: failed to parse public key"},
           {{{"port", 9.0}, {"devicePublicKey", b64trailing}}, "x509: trailing data after public key"},
       }) {
    auto r = readListenerReply(reply(c.fields));
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Port, c.port);
      // The result holds the decoded DER bytes, not the base64 text of the reply.
      EXPECT_EQ(r->DevicePublicKey, spki->PublicKey);
    } else {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  // A response without the expected level gives the plain lookup error, with no prefix added.
  EXPECT_EQ(readListenerReply(xpc::Dict{{"response", xpc::Dict{}}}).error().Message(),
            "getChildMap: could not find entry for '_1'");
}

TEST(UntrustedTunnelServicePort, FromTheDiscoveryTable) {
  json svc = {{std::string(kSvc), {{"kind", "xpc"}}}};
  json other = {{"com.apple.test.xpcecho", {{"kind", "xpc"}}}};
  // Two devices, of which only the first offers the pairing service, so one simulator covers both
  // the found and the missing case.
  auto s = Simulator::Start({{"devices", json::array({{{"rsd", {{"services", svc}}}}, {{"rsd", {{"services", other}}}}})}});
  ASSERT_TRUE(s) << s.error().Message();
  for (int i : {0, 1}) {
    const json& info = s->Info()["rsd"][i];
    DeviceEntry d;
    d.Properties.SerialNumber = s->Udid(i);
    // The port passed in is that of the device's discovery service. The result must be the port of
    // the pairing service listed there.
    auto port = getUntrustedTunnelServicePort(kBg, info["address"].get<std::string>(), d, info["port"].get<int>());
    if (i == 0) {
      ASSERT_TRUE(port) << port.error().Message();
      EXPECT_EQ(*port, info["services"][std::string(kSvc)].get<int>());
    } else {
      ASSERT_FALSE(port);
      EXPECT_EQ(port.error().Message(), fmt::format("getUntrustedTunnelServicePort: could not find port for '{}'", kSvc));
    }
  }
  DeviceEntry d;
  // Nothing is expected to listen on port 1 of the loopback address, so connecting fails before
  // any table is read. Only the prefix is compared, as the rest depends on the system.
  auto port = getUntrustedTunnelServicePort(kBg, "::1", d, 1);
  ASSERT_FALSE(port);
  EXPECT_TRUE(port.error().Message().starts_with("getUntrustedTunnelServicePort: failed to connect to RSD service: "))
      << port.error().Message();
}

}  // namespace
}  // namespace ios::tunnel
