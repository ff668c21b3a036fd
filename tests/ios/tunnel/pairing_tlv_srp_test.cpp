// TLV8 records and the pair-setup SRP step; the SRP device side is tests/ios/tunnel/srp_peer.py.
#include <openssl/bn.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ios/tunnel/pairing_srp.h"
#include "ios/tunnel/pairing_tlv.h"
#include "tests/support/peer/peer.h"

namespace ios::tunnel {
namespace {

// Counts up from start and wraps after 255. With start 7, the chunks at offsets 0, 255 and 510
// begin with 7, 6 and 5, so a chunk written from the wrong offset does not match.
ql::Bytes Filled(size_t n, uint8_t start = 0) {
  ql::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

TEST(Tlv8, WritesItemsOf255AndJoinsThemBack) {
  struct Case {
    size_t len;
    std::vector<size_t> items;  // lengths of the items written
  };
  // The edges of the one-byte length: 255 fills one item with no empty item after it, 256 spills
  // one byte into a second, and 600 splits as 255 + 255 + 90. An empty value still writes one item
  // of length 0.
  for (const Case& c : std::vector<Case>{{0, {0}}, {1, {1}}, {255, {255}}, {256, {255, 1}}, {300, {255, 45}},
                                         {600, {255, 255, 90}}}) {
    SCOPED_TRACE(c.len);
    ql::Bytes value = Filled(c.len, 7);
    tlvBuffer buf;
    buf.writeData(typePublicKey, value);
    const ql::Bytes& rec = buf.bytes();
    size_t at = 0, off = 0;
    for (size_t n : c.items) {
      ASSERT_LT(at + 1, rec.size());
      EXPECT_EQ(rec[at], typePublicKey);
      EXPECT_EQ(rec[at + 1], n);
      EXPECT_TRUE(std::equal(value.begin() + off, value.begin() + off + n, rec.begin() + at + 2));
      at += 2 + n;
      off += n;
    }
    // Nothing may follow the expected items: for 300 bytes the walk ends at 2 + 255 + 2 + 45 =
    // 304.
    EXPECT_EQ(at, rec.size());
    auto back = tlvReader(rec).readCoalesced(typePublicKey);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, value);
  }
}

TEST(Tlv8, ReadCoalescedJoinsEveryItemOfTheTypeInOrder) {
  tlvBuffer buf;
  buf.writeData(typePublicKey, ql::Bytes{1, 2});
  buf.writeByte(typeState, pairStateVerifyResponse);
  buf.writeData(typeSalt, ql::Bytes{9});
  buf.writeData(typePublicKey, ql::Bytes{3});
  tlvReader r(buf.bytes());
  EXPECT_EQ(r.readCoalesced(typePublicKey).value(), (ql::Bytes{1, 2, 3}));
  EXPECT_EQ(r.readCoalesced(typeState).value(), (ql::Bytes{4}));
  EXPECT_EQ(r.readCoalesced(typeError).value(), ql::Bytes{});  // none: empty, no error
  // The layout is type, length, value in the order written: 3,2,1,2 then 6,1,4 then 2,1,9 then
  // 3,1,3. The two items of type 3 stay apart in the buffer; it is the reader that joins them.
  EXPECT_EQ(buf.bytes(), (ql::Bytes{3, 2, 1, 2, 6, 1, 4, 2, 1, 9, 3, 1, 3}));
}

TEST(Tlv8, ShortOrCutRecords) {
  struct Case {
    ql::Bytes rec;
    std::string err;  // empty: reads {} or the bytes in want
    ql::Bytes want;
  };
  // In the first case type 3 announces 10 bytes and 4 remain, which gives the "4 of 10" in the
  // message. A length with too little behind it is an error, while a record that stops right after
  // a type byte counts as an item of length 0.
  for (const Case& c : std::vector<Case>{
           {{3, 10, 1, 2, 3, 4}, "readCoalesced: failed to read bytes of length 10: unexpected EOF (4 of 10 bytes)", {}},
           // the cut item is of another type: still a failure, the walk reads it whole
           {{3, 1, 5, 2, 9, 0}, "readCoalesced: failed to read bytes of length 9: unexpected EOF (1 of 9 bytes)", {}},
           {{3, 1, 5, 3}, "", {5}},  // a lone type byte at the end: length 0
           {{}, "", {}},
       }) {
    auto got = tlvReader(c.rec).readCoalesced(typePublicKey);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(Tlv8, ErrorCodeNames) {
  const char* names[] = {"reserved0", "unknown", "authentication", "backoff", "unknownpeer", "maxpeers", "maxtries"};
  for (uint8_t i = 0; i < 7; ++i) EXPECT_EQ(tlvError{i}.Error(), names[i]);
  EXPECT_EQ(tlvError{9}.Error(), "unknown error code '9'");
  EXPECT_EQ(tlvError{255}.AsError().Message(), "unknown error code '255'");
}

// Runs the device side once and parses the one line it prints. Each call is a new process, so what
// the device must remember between start and finish travels in the arguments. Failures come back
// under "error", which the tests check before they use another field.
nlohmann::json Peer(std::vector<std::string> args) {
  auto p = ql::testpeer::StartPython("tests/ios/tunnel/srp_peer.py", std::move(args));
  if (!p) return {{"error", p.error().Message()}};
  auto line = p->ReadLine();
  if (!line) return {{"error", p->Stderr()}};
  return nlohmann::json::parse(*line);
}

std::string Hex(const ql::Bytes& b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// The inverse of Hex; an odd last digit is ignored, so "0a1" gives the single byte 0x0a.
ql::Bytes Unhex(const std::string& s) {
  ql::Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

TEST(PairSetupSrp, AgreesWithTheDeviceSide) {
  for (int round = 0; round < 3; ++round) {  // several a, b and salts: leading zero bytes vary
    auto start = Peer({"start"});
    ASSERT_FALSE(start.contains("error")) << start["error"];
    ql::Bytes salt = Unhex(start["salt"]), B = Unhex(start["B"]);
    auto info = newSrpInfo(salt, B);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->Salt, salt);
    EXPECT_EQ(info->ClientProof.size(), 64u);
    // The salt and b of the start run go back in, since the finish run is a new process and keeps
    // nothing from it.
    auto fin = Peer({"finish", "000000", start["salt"], start["b"], Hex(info->ClientPublic), Hex(info->ClientProof)});
    ASSERT_FALSE(fin.contains("error")) << fin["error"];
    EXPECT_TRUE(fin["ok"].get<bool>());
    EXPECT_EQ(Hex(info->SessionKey), fin["K"].get<std::string>());
    ql::Bytes m2 = Unhex(fin["M2"]);
    EXPECT_TRUE(info->verifyServerProof(m2));
    ql::Bytes wrong = m2;
    wrong[63] ^= 1;
    EXPECT_FALSE(info->verifyServerProof(wrong));
    // A proof that is right but one byte short, or one byte too long, must fail: comparing just
    // the common prefix would accept both.
    EXPECT_FALSE(info->verifyServerProof(std::span<const uint8_t>(m2).first(63)));
    ql::Bytes longer = m2;
    longer.push_back(0);
    EXPECT_FALSE(info->verifyServerProof(longer));
  }
}

// newSrpInfo cannot notice the wrong password: it succeeds, and the mismatch shows in the proofs,
// on the device side and then on ours.
TEST(PairSetupSrp, AnotherPasswordGivesAProofTheDeviceRefuses) {
  auto start = Peer({"start"});
  ASSERT_FALSE(start.contains("error")) << start["error"];
  auto info = newSrpInfo(Unhex(start["salt"]), Unhex(start["B"]), "123456");
  ASSERT_TRUE(info) << info.error().Message();
  auto fin = Peer({"finish", "000000", start["salt"], start["b"], Hex(info->ClientPublic), Hex(info->ClientProof)});
  ASSERT_FALSE(fin.contains("error")) << fin["error"];
  EXPECT_FALSE(fin["ok"].get<bool>());
  EXPECT_FALSE(info->verifyServerProof(Unhex(fin["M2"])));
}

// SRP has the client abort when the server's value is 0 modulo the prime; newSrpInfo goes further
// and takes no value at or above the prime.
TEST(PairSetupSrp, RefusesAServerValueOfZeroOrNOrAbove) {
  BIGNUM* n = BN_get_rfc3526_prime_3072(nullptr);
  ql::Bytes N(384);
  BN_bn2binpad(n, N.data(), 384);
  BN_free(n);
  ql::Bytes above = N;  // 2^3072 + N
  above.insert(above.begin(), 1);
  ql::Bytes twoN(385, 0);
  {  // N shifted left by one bit: a multiple of N longer than N
    unsigned carry = 0;
    // Works from the last byte up, handing the top bit on. The prime ends in 0xff: 0xff << 1 is
    // 0x1fe, so 0xfe is stored and 1 carried. The first byte is 0xff too, which leaves 1 for
    // twoN[0].
    for (size_t i = 384; i-- > 0;) {
      unsigned v = (unsigned(N[i]) << 1) | carry;
      twoN[i + 1] = static_cast<uint8_t>(v);
      carry = v >> 8;
    }
    twoN[0] = static_cast<uint8_t>(carry);
  }
  ql::Bytes salt(16, 1);
  for (const auto& [B, why] : std::vector<std::pair<ql::Bytes, std::string>>{
           {{}, "server public value is zero"},
           {ql::Bytes(384, 0), "server public value is zero"},
           {N, "server public value is not below the modulus"},
           {above, "server public value is not below the modulus"},
           {twoN, "server public value is not below the modulus"}}) {
    SCOPED_TRACE(B.size());
    auto info = newSrpInfo(salt, B);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().Message(), "newSrpInfo: failed to compute session key: " + why);
  }
}

}  // namespace
}  // namespace ios::tunnel
