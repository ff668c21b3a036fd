/*
 * Wraps the OpenSSL calls that pairing needs: HKDF, X25519 agreement, Ed25519 signing, RSA key
 * generation and a public key check. Each function owns its OpenSSL objects through smart pointers
 * and chains its steps so that the first failure skips the rest. Failures of OpenSSL go through
 * sslFailure, which empties the error queue and returns a fixed text. Output buffers that could
 * hold part of a secret are wiped before an error is returned.
 */
#include "ios/tunnel/pairing_crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "ios/tunnel/openssl_ptr.h"

namespace ios::tunnel {

namespace {

// OpenSSL's queue is cleared so nothing of a key lingers there; the text names the step only.
ql::Error sslFailure(std::string_view what) {
  ERR_clear_error();
  return ql::Error(std::string(what));
}

}  // namespace

void wipe(ql::Bytes& secret) {
  // OPENSSL_cleanse is not optimised away as a plain memset before a release could be. Clearing
  // afterwards leaves an empty buffer, so wiping twice is harmless.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

ql::Result<ql::Bytes> hkdfSHA512(std::span<const uint8_t> secret, std::string_view salt, std::string_view info,
                                 size_t length) {
  PkeyCtxPtr c(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  ql::Bytes out(length);
  // In: the room in out; out: the bytes written. The check at the end of the chain makes a short
  // result a failure, so callers can count on exactly length bytes.
  size_t n = length;
  bool ok = c && EVP_PKEY_derive_init(c.get()) == 1 && EVP_PKEY_CTX_set_hkdf_md(c.get(), EVP_sha512()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(c.get(), secret.data(), static_cast<int>(secret.size())) == 1 &&
            (salt.empty() || EVP_PKEY_CTX_set1_hkdf_salt(c.get(), reinterpret_cast<const unsigned char*>(salt.data()),
                                                         static_cast<int>(salt.size())) == 1) &&
            EVP_PKEY_CTX_add1_hkdf_info(c.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())) == 1 &&
            EVP_PKEY_derive(c.get(), out.data(), &n) == 1 && n == length;
  if (!ok) {
    wipe(out);
    return ql::Fail(sslFailure("hkdf: key derivation failed"));
  }
  return out;
}

ql::Result<x25519Key> x25519Key::Generate() {
  PkeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!k) return ql::Fail(sslFailure("x25519: key generation failed"));
  x25519Key out;
  size_t n = out.public_.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), out.public_.data(), &n) != 1 || n != 32)
    return ql::Fail(sslFailure("x25519: reading the public key failed"));
  // The deleter is handed over with the pointer, so the header needs only a forward declaration of
  // EVP_PKEY. Copies of an x25519Key share this one key, and the last copy frees it.
  out.key_ = std::shared_ptr<EVP_PKEY>(k.release(), PkeyPtr::deleter_type{});
  return out;
}

ql::Result<ql::Bytes> x25519Key::SharedSecret(std::span<const uint8_t> peerPublic) const {
  if (peerPublic.size() != 32)
    return ql::Fail(ql::Errorf("x25519: the peer's public key has {} bytes, want 32", peerPublic.size()));
  // The length was checked first because the key comes straight from the peer's message. The
  // result of the agreement is raw key material: callers run it through hkdfSHA512 before using it
  // as a cipher key.
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size()));
  if (!peer) return ql::Fail(sslFailure("x25519: bad peer public key"));
  PkeyCtxPtr c(EVP_PKEY_CTX_new(key_.get(), nullptr));
  ql::Bytes out(32);
  size_t n = out.size();
  // OpenSSL refuses a low-order peer point (an all-zero shared secret) here.
  if (!c || EVP_PKEY_derive_init(c.get()) != 1 || EVP_PKEY_derive_set_peer(c.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(c.get(), out.data(), &n) != 1 || n != 32) {
    wipe(out);
    return ql::Fail(sslFailure("x25519: key agreement failed"));
  }
  return out;
}

ql::Result<ql::Bytes> ed25519Sign(std::span<const uint8_t> seed, std::span<const uint8_t> message) {
  if (seed.size() != 32) return ql::Fail(ql::Errorf("ed25519: private key seed has {} bytes, want 32", seed.size()));
  PkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  MdCtxPtr md(EVP_MD_CTX_new());
  ql::Bytes sig(64);
  size_t n = sig.size();
  // The digest argument is null because Ed25519 does its own hashing. It also needs the whole
  // message at once, hence the one-shot EVP_DigestSign and no update calls.
  if (!k || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &n, message.data(), message.size()) != 1 || n != 64)
    return ql::Fail(sslFailure("ed25519: signing failed"));
  return sig;
}

// A moved-from pair has an empty PrivateKey, so only the record that holds the key last has
// something to wipe.
rsaKeyPair::~rsaKeyPair() { wipe(PrivateKey); }

ql::Result<rsaKeyPair> newRSAKey(int bits) {
  PkeyPtr k(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!k) return ql::Fail(sslFailure("rsa: key generation failed"));
  rsaKeyPair out;
  // i2d_PrivateKey writes an RSA key as PKCS #1 RSAPrivateKey.
  int n = i2d_PrivateKey(k.get(), nullptr);
  if (n <= 0) return ql::Fail(sslFailure("rsa: encoding the private key failed"));
  out.PrivateKey.resize(static_cast<size_t>(n));
  // The first call only measured the length. This one writes and moves the pointer past the data,
  // so it gets a copy and not the buffer's own pointer. On an early return, out's destructor wipes
  // what was written.
  unsigned char* p = out.PrivateKey.data();
  if (i2d_PrivateKey(k.get(), &p) != n) return ql::Fail(sslFailure("rsa: encoding the private key failed"));
  n = i2d_PUBKEY(k.get(), nullptr);
  if (n <= 0) return ql::Fail(sslFailure("rsa: encoding the public key failed"));
  out.PublicKey.resize(static_cast<size_t>(n));
  p = out.PublicKey.data();
  if (i2d_PUBKEY(k.get(), &p) != n) return ql::Fail(sslFailure("rsa: encoding the public key failed"));
  return out;
}

ql::Status parsePKIXPublicKey(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  PkeyPtr k(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!k) return ql::Fail(sslFailure("x509: failed to parse public key"));
  // d2i_PUBKEY leaves p just behind the key it read. A 294-byte key followed by one more byte
  // stops at 294 of 295 and is refused.
  if (p != der.data() + der.size()) return ql::Fail("x509: trailing data after public key");
  return {};
}

}  // namespace ios::tunnel
