#include "ios/tunnel/pairing_crypto.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace ios::tunnel {

ql::Result<ql::Bytes> hkdfSHA512(std::span<const uint8_t> secret, std::string_view salt, std::string_view info,
                                 size_t length) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  ql::Bytes out(length);
  size_t n = length;
  bool ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha512()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(c, secret.data(), static_cast<int>(secret.size())) == 1 &&
            (salt.empty() || EVP_PKEY_CTX_set1_hkdf_salt(c, reinterpret_cast<const unsigned char*>(salt.data()),
                                                         static_cast<int>(salt.size())) == 1) &&
            EVP_PKEY_CTX_add1_hkdf_info(c, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())) == 1 &&
            EVP_PKEY_derive(c, out.data(), &n) == 1 && n == length;
  EVP_PKEY_CTX_free(c);
  if (!ok) return ql::Fail("hkdf: key derivation failed");
  return out;
}

}  // namespace ios::tunnel
