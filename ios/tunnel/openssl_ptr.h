// Owning pointers for the OpenSSL objects the tunnel code makes, each freed by its own function.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace ios::tunnel {

template <auto Free>
struct opensslFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, opensslFree<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, opensslFree<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, opensslFree<EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, opensslFree<X509_free>>;
using BioPtr = std::unique_ptr<BIO, opensslFree<BIO_free>>;

}  // namespace ios::tunnel
