// The encrypted pairing stream against python3-cryptography's ChaCha20-Poly1305.
#include <deque>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ios/tunnel/pairing_cipher.h"
#include "ios/tunnel/pairing_crypto.h"
#include "tests/support/peer/peer.h"

namespace ios::tunnel {
namespace {

using xpc::Dict;

// Keeps the sealed envelopes so that the test can open them with an independent implementation,
// and hands back replies queued by the test. Send flags are ignored, and an empty queue gives an
// error.
class recordingConn final : public xpcConn {
 public:
  ql::Result<std::optional<Dict>> ReceiveOnClientServerStream(const ql::Context&) override {
    if (replies.empty()) return ql::Fail("EOF");
    auto r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
  ql::Status Send(const ql::Context&, const std::optional<Dict>& body, uint32_t) override {
    sent.push_back(*body);
    return {};
  }
  std::deque<std::optional<Dict>> replies;
  std::vector<Dict> sent;
};

// Two lowercase digits for each byte, the form in which keys, nonces and data go to the Python
// peers and in which results are compared.
std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}
// Reads two digits at a time and ignores an odd one at the end. std::stoi throws on text that is
// not hex, so a peer's "FAIL" has to be ruled out before its answer is converted.
ql::Bytes Unhex(const std::string& s) {
  ql::Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// Runs one peer process for each call, with op "open" or "seal", and returns the line it prints.
// If there is no line, the start error or the peer's stderr is returned instead, so that the
// reason can appear in the test output.
std::string Aead(const std::string& op, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                 std::span<const uint8_t> data) {
  auto p = ql::testpeer::StartPython("tests/ios/tunnel/aead_peer.py", {op, Hex(key), Hex(nonce), Hex(data)});
  if (!p) return "start: " + p.error().Message();
  auto line = p->ReadLine();
  return line ? *line : p->Stderr();
}

// Follows value, message, streamEncrypted, _0 without checks, so the envelope must be a sealed
// one. Use the returned reference only while the envelope exists.
const ql::Bytes& SealedOf(const Dict& envelope) {
  return *envelope.Find("value")->As<Dict>()->Find("message")->As<Dict>()->Find("streamEncrypted")->As<Dict>()
              ->Find("_0")->As<ql::Bytes>();
}

// Built from the inside out, since each dictionary is moved into the next: msg ends up as the
// outer envelope and value as the dictionary that holds "message". Taking any value lets a test
// put text where sealed bytes belong.
Dict Encrypted(xpc::Value inner) {
  Dict zero, se, msg, value;
  zero.Set("_0", std::move(inner));
  se.Set("streamEncrypted", std::move(zero));
  value.Set("message", std::move(se));
  msg.Set("value", std::move(value));
  return msg;
}

TEST(PairingCipher, SealsWithTheSequenceAsNonceAndOpensTheReplyWithIt) {
  std::array<uint8_t, 32> ck{}, sk{};
  // The two keys differ in every byte (0 to 31 against 100 to 131), so using one in place of the
  // other cannot go unnoticed.
  for (int i = 0; i < 32; ++i) ck[i] = uint8_t(i), sk[i] = uint8_t(100 + i);
  recordingConn conn;
  controlChannelReadWriter ch(conn);
  cipherStream s(ch, ck, sk);
  Dict payload;
  payload.Set("request", Dict{});
  // These bytes become "+/8A" in base64, which uses both characters that the URL-safe alphabet
  // replaces, so the test also fixes the alphabet.
  payload.Set("key", ql::Bytes{0xfb, 0xff, 0x00});
  ASSERT_TRUE(s.write(ql::Background(), payload));
  ASSERT_TRUE(s.write(ql::Background(), payload));
  ASSERT_EQ(conn.sent.size(), 2u);
  ql::Bytes n0(12, 0), n1(12, 0);
  // The counter sits in the nonce little-endian from the first byte, so message 1 has 01 followed
  // by eleven zeros.
  n1[0] = 1;
  std::string plain = Aead("open", ck, n0, SealedOf(conn.sent[0]));
  ASSERT_NE(plain, "FAIL");
  ql::Bytes text = Unhex(plain);
  // Both sides are parsed first, so the order of the keys does not matter.
  EXPECT_EQ(nlohmann::json::parse(text.begin(), text.end()), nlohmann::json::parse(R"({"request":{},"key":"+/8A"})"));
  EXPECT_NE(Aead("open", ck, n1, SealedOf(conn.sent[1])), "FAIL");
  // The payloads were identical, so this failure shows that the second message really moved on to
  // another nonce.
  EXPECT_EQ(Aead("open", ck, n0, SealedOf(conn.sent[1])), "FAIL");
  // The cipher counts from 0 and the channel from 1, so two writes leave 2 here and 3 there.
  EXPECT_EQ(s.sequence, 2u);
  EXPECT_EQ(ch.seqNr, 3u);  // sealed messages take channel numbers too

  // The device's reply is sealed with the server key and the nonce of the last request.
  std::string reply = R"({"response":{"port":5.0e1,"ok":true}})";
  std::string sealed = Aead("seal", sk, n1, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  conn.replies.push_back(Encrypted(Unhex(sealed)));
  Dict got;
  ASSERT_TRUE(s.read(ql::Background(), got)) << "";
  Dict response = getChildMap(got, {"response"}).value();
  auto* port = response.Find("port");
  // The number was written as 5.0e1 and must arrive as a double, the type that the listener
  // reply's port is read as.
  ASSERT_TRUE(port && port->Holds<double>());
  EXPECT_EQ(*port->As<double>(), 50.0);

  // Sealed with the wrong nonce, a text instead of data, JSON that is not an object.
  conn.replies.push_back(Encrypted(Unhex(Aead("seal", sk, n0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size())))));
  auto st = s.read(ql::Background(), got);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "chacha20poly1305: message authentication failed");
  // Text under _0 gets an error of its own, different from a failed authentication.
  conn.replies.push_back(Encrypted("text"));
  st = s.read(ql::Background(), got);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "not implemented");
  std::string arr = "[1]";
  // Key and nonce are those of a proper reply, so what is wrong here is the content: an array
  // cannot become a dictionary.
  conn.replies.push_back(Encrypted(Unhex(Aead("seal", sk, n1, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(arr.data()), arr.size())))));
  EXPECT_FALSE(s.read(ql::Background(), got));
}

TEST(PairingKeys, HkdfSha512AgreesWithPythonForEveryDerivation) {
  ql::Bytes secret(32);
  for (int i = 0; i < 32; ++i) secret[i] = uint8_t(i * 7);
  struct Case {
    std::string salt, info;
  };
  // Info strings differ in each case and two cases have an empty salt, so both inputs of the
  // derivation are covered.
  for (const Case& c : std::vector<Case>{{"Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info"},
                                         {"Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info"},
                                         {"Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info"},
                                         {"", "ClientEncrypt-main"},
                                         {"", "ServerEncrypt-main"}}) {
    SCOPED_TRACE(c.info);
    auto k = hkdfSHA512(secret, c.salt, c.info);
    ASSERT_TRUE(k) << k.error().Message();
    // The empty salt is passed as "-", so the argument is never blank.
    auto p = ql::testpeer::StartPython("tests/ios/tunnel/hkdf_peer.py", {Hex(secret), c.salt.empty() ? "-" : c.salt, c.info});
    ASSERT_TRUE(p) << p.error().Message();
    auto line = p->ReadLine();
    ASSERT_TRUE(line) << p->Stderr();
    EXPECT_EQ(Hex(*k), *line);
  }
}

}  // namespace
}  // namespace ios::tunnel
