// Key derivation, key agreement and signatures of the pairing steps (OpenSSL). Failures name the
// step only: no key material ever reaches an error text.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/base/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace ios::tunnel {

// HKDF with SHA-512; an empty salt is HKDF's "no salt".
ql::Result<ql::Bytes> hkdfSHA512(std::span<const uint8_t> secret, std::string_view salt, std::string_view info,
                                 size_t length = 32);

// An ephemeral X25519 key pair; the private half stays inside OpenSSL.
class x25519Key {
 public:
  static ql::Result<x25519Key> Generate();
  const std::array<uint8_t, 32>& Public() const { return public_; }
  // The shared secret with a peer's 32-byte public key; a low-order point (all-zero result) fails.
  ql::Result<ql::Bytes> SharedSecret(std::span<const uint8_t> peerPublic) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::array<uint8_t, 32> public_{};
};

// The 64-byte Ed25519 signature of message with the key made from a 32-byte seed.
ql::Result<ql::Bytes> ed25519Sign(std::span<const uint8_t> seed, std::span<const uint8_t> message);

struct rsaKeyPair {
  ql::Bytes PrivateKey;  // PKCS #1 DER; wiped with the record
  ql::Bytes PublicKey;   // PKIX (SubjectPublicKeyInfo) DER
  rsaKeyPair() = default;
  rsaKeyPair(rsaKeyPair&&) noexcept = default;
  rsaKeyPair& operator=(rsaKeyPair&&) noexcept = default;
  ~rsaKeyPair();
};
ql::Result<rsaKeyPair> newRSAKey(int bits = 2048);

// Checks that der is exactly one PKIX public key of any type.
ql::Status parsePKIXPublicKey(std::span<const uint8_t> der);

// Overwrites a secret before its memory is given back.
void wipe(ql::Bytes& secret);

}  // namespace ios::tunnel
