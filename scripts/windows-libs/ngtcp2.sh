# ngtcp2, the QUIC of a device's user-space tunnel, with its GnuTLS crypto library: without
# GnuTLS in the prefix its build quietly leaves that library out.
source_package=ngtcp2
deps=(gnutls)
needs=(include/ngtcp2/ngtcp2.h include/ngtcp2/ngtcp2_crypto_gnutls.h
       lib/pkgconfig/libngtcp2.pc lib/pkgconfig/libngtcp2_crypto_gnutls.pc)
[ "$link" = static ] && needs+=(lib/libngtcp2.a lib/libngtcp2_crypto_gnutls.a) ||
  needs+=(lib/libngtcp2.dll.a lib/libngtcp2_crypto_gnutls.dll.a bin/libngtcp2.dll bin/libngtcp2_crypto_gnutls.dll)
build() {
  local static=ON
  [ "$link" = static ] || static=OFF
  cmake_build . -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF -DENABLE_SHARED_LIB=$shared \
    -DENABLE_STATIC_LIB=$static -DBUILD_TESTING=OFF
  # The prefix's GnuTLS, found: without it CMake only warns and leaves the crypto library out.
  grep -q "^GNUTLS_LIBRARY:FILEPATH=$prefix/lib/libgnutls" _build/CMakeCache.txt
  # The chain at work under Wine, from GnuTLS's public-key half (nettle's hogweed on GMP) to
  # ngtcp2's first packet through its GnuTLS crypto library (the DLLs; the static libraries are
  # only linked into the program).
  [ "$link" = static ] || "$here/checks/quic-tls.sh" "$prefix"
}
