/*
 * Does the client side of an SRP-6a exchange with SHA-512 over a 3072-bit group. newSrpInfo sets
 * up the group and computeSession derives the client's public value, the session key and both
 * proofs from the device's salt and public value. The proof expected from the device stays in
 * srpSession until verifyServerProof compares it with the one received. The session key should not
 * be used before that comparison succeeds.
 */
#include "ios/tunnel/pairing_srp.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

#include "platform/base/text.h"

namespace ios::tunnel {

namespace {

constexpr size_t kNLen = 384;  // bytes of the 3072-bit modulus
constexpr std::string_view kUser = "Pair-Setup";

struct bnFree {
  // Clears the number before freeing it, because the private exponent, the password hash and the
  // shared secret all live in such objects.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct ctxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using bnPtr = std::unique_ptr<BIGNUM, bnFree>;
using ctxPtr = std::unique_ptr<BN_CTX, ctxFree>;

bnPtr newBN() { return bnPtr(BN_new()); }

// Shortest big-endian form, without leading zero bytes; zero gives an empty result.
ql::Bytes unpadded(const BIGNUM* n) {
  ql::Bytes out(BN_num_bytes(n));
  BN_bn2bin(n, out.data());
  return out;
}

// Left-padded with zeros to 384 bytes: g = 5 becomes 383 zero bytes and then 05. The number must
// be below the modulus or it may not fit.
ql::Bytes padded(const BIGNUM* n) {
  ql::Bytes out(kNLen);
  BN_bn2binpad(n, out.data(), kNLen);
  return out;
}

// SHA-512 over the parts in order.
ql::Bytes sha512(std::initializer_list<std::span<const uint8_t>> parts) {
  ql::Bytes out(64);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned int n = 0;
  bool ok = md && EVP_DigestInit_ex(md, EVP_sha512(), nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(md, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(md, out.data(), &n) == 1;
  EVP_MD_CTX_free(md);
  // An empty result stands for failure, as a real digest has 64 bytes.
  if (!ok) out.clear();
  return out;
}

bnPtr fromBytes(std::span<const uint8_t> b) { return bnPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

}  // namespace

struct srpSession {
  ql::Bytes expectedServerProof;  // H(A | M1 | K)
  ~srpSession() { OPENSSL_cleanse(expectedServerProof.data(), expectedServerProof.size()); }
};

bool srpInfo::verifyServerProof(std::span<const uint8_t> proof) const {
  // False until newSrpInfo has succeeded, since the session is attached last. The sizes must match
  // before CRYPTO_memcmp, whose running time does not show where the proofs differ.
  if (!c || c->expectedServerProof.empty() || proof.size() != c->expectedServerProof.size()) return false;
  return CRYPTO_memcmp(proof.data(), c->expectedServerProof.data(), proof.size()) == 0;
}

namespace {

// The session key and proofs; the texts name the failing check only, never a value.
ql::Status computeSession(srpInfo& info, std::span<const uint8_t> salt, std::span<const uint8_t> serverPublic,
                          std::string_view password, const BIGNUM* N, const BIGNUM* g, BN_CTX* ctx) {
  auto B = fromBytes(serverPublic);
  if (!B) return ql::Fail("out of memory");
  // An empty public value reads as zero and is refused here too. With zero the shared secret would
  // no longer depend on the device's private value.
  if (BN_is_zero(B.get())) return ql::Fail("server public value is zero");
  if (BN_cmp(B.get(), N) >= 0) return ql::Fail("server public value is not below the modulus");
  auto bmod = newBN();
  if (!bmod || !BN_mod(bmod.get(), B.get(), N, ctx)) return ql::Fail("big number failure");
  if (BN_is_zero(bmod.get())) return ql::Fail("server public value is a multiple of the modulus");

  // a: 256 random bits; A = g^a mod N.
  auto a = newBN(), A = newBN();
  if (!a || !A || !BN_priv_rand(a.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY))
    return ql::Fail("failed to draw the private value");
  if (!BN_mod_exp(A.get(), g, a.get(), N, ctx)) return ql::Fail("big number failure");

  std::string ip = std::string(kUser) + ":" + std::string(password);
  ql::Bytes inner = sha512({ql::TextBytes(ip)});
  OPENSSL_cleanse(ip.data(), ip.size());
  // x = H(salt | H("Pair-Setup:" password)). The plain text and the inner hash are wiped as soon
  // as they have been used.
  ql::Bytes xh = sha512({salt, inner});
  OPENSSL_cleanse(inner.data(), inner.size());
  ql::Bytes Nb = unpadded(N), gb = unpadded(g);
  ql::Bytes kh = sha512({Nb, padded(g)});
  // Both sides must hash the same bytes, so the forms are not interchangeable: the proofs take A
  // and B unpadded, while u takes them padded. An A with a zero top byte adds 383 bytes to the
  // proof but 384 to u.
  ql::Bytes Ab = unpadded(A.get()), Bb = unpadded(B.get());
  ql::Bytes uh = sha512({padded(A.get()), padded(B.get())});
  if (xh.empty() || kh.empty() || uh.empty()) return ql::Fail("hash failure");
  auto x = fromBytes(xh), k = fromBytes(kh), u = fromBytes(uh);
  OPENSSL_cleanse(xh.data(), xh.size());
  if (!x || !k || !u) return ql::Fail("out of memory");
  if (BN_is_zero(u.get())) return ql::Fail("scrambling parameter is zero");

  // S = (B - k * g^x) ^ (a + u * x) mod N
  auto gx = newBN(), kgx = newBN(), base = newBN(), ux = newBN(), e = newBN(), S = newBN();
  if (!gx || !kgx || !base || !ux || !e || !S) return ql::Fail("out of memory");
  // BN_mod_sub brings a negative difference back into range: with N = 23, B = 3 and k * g^x = 10
  // the base is 16. The exponent a + u * x is left unreduced, because reducing it mod N would
  // change the result.
  bool ok = BN_mod_exp(gx.get(), g, x.get(), N, ctx) && BN_mod_mul(kgx.get(), k.get(), gx.get(), N, ctx) &&
            BN_mod_sub(base.get(), B.get(), kgx.get(), N, ctx) && BN_mul(ux.get(), u.get(), x.get(), ctx) &&
            BN_add(e.get(), a.get(), ux.get());
  if (ok) {
    // Has to be set before the call below: it makes BN_mod_exp take its constant-time path for the
    // secret exponent.
    BN_set_flags(e.get(), BN_FLG_CONSTTIME);
    ok = BN_mod_exp(S.get(), base.get(), e.get(), N, ctx);
  }
  if (!ok) return ql::Fail("big number failure");
  ql::Bytes Sb = unpadded(S.get());
  ql::Bytes K = sha512({Sb});
  OPENSSL_cleanse(Sb.data(), Sb.size());

  // M1 = H(H(N) xor H(g) | H(I) | salt | A | B | K), the xor as an unpadded number.
  ql::Bytes hN = sha512({Nb}), hg = sha512({gb}), hI = sha512({ql::TextBytes(kUser)});
  if (K.empty() || hN.empty() || hg.empty() || hI.empty()) return ql::Fail("hash failure");
  for (size_t i = 0; i < hN.size(); ++i) hN[i] ^= hg[i];
  auto xr = fromBytes(hN);
  if (!xr) return ql::Fail("out of memory");
  // Leading zero bytes vanish in this step: if the two hashes start with the same byte, the xor
  // adds at most 63 bytes to the proof instead of 64.
  ql::Bytes xorb = unpadded(xr.get());
  ql::Bytes M1 = sha512({xorb, hI, salt, Ab, Bb, K});
  auto session = std::make_shared<srpSession>();
  // Covers the client's proof and the session key, so only a peer that derived the same key can
  // answer with it.
  session->expectedServerProof = sha512({Ab, M1, K});
  if (M1.empty() || session->expectedServerProof.empty()) return ql::Fail("hash failure");

  // The results are stored only after the last check, so a failure leaves info as it was.
  info.ClientPublic = std::move(Ab);
  info.ClientProof = std::move(M1);
  info.Salt.assign(salt.begin(), salt.end());
  info.SessionKey = std::move(K);
  info.c = std::move(session);
  return {};
}

}  // namespace

ql::Result<srpInfo> newSrpInfo(std::span<const uint8_t> salt, std::span<const uint8_t> serverPublic,
                               std::string_view password) {
  ctxPtr ctx(BN_CTX_new());
  // The modulus has 3072 bits, which is what kNLen is sized for. Another group needs a new kNLen,
  // and the device has to use the same prime and generator.
  auto N = newBN(), g = newBN();
  if (!ctx || !N || !g || !BN_get_rfc3526_prime_3072(N.get()) || !BN_set_word(g.get(), 5))
    return ql::Fail(ql::Prefixf(ql::Error("could not set up the group"), "newSrpInfo: failed to initialize SRP: "));
  srpInfo info;
  auto st = computeSession(info, salt, serverPublic, password, N.get(), g.get(), ctx.get());
  if (!st) return ql::Fail(ql::Prefixf(std::move(st).error(), "newSrpInfo: failed to compute session key: "));
  return info;
}

}  // namespace ios::tunnel
