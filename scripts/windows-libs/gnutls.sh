# GnuTLS, the TLS of the QUIC tunnel (through ngtcp2's GnuTLS crypto library), on nettle with
# hogweed and libtasn1 from the prefix.
source_package=gnutls28
deps=(gmp nettle libtasn1)
needs=(include/gnutls/gnutls.h include/gnutls/crypto.h lib/pkgconfig/gnutls.pc)
[ "$link" = static ] && needs+=(lib/libgnutls.a) || needs+=(lib/libgnutls.dll.a bin/libgnutls-30.dll)
build() {
  # Debian's patches change Makefile.am files (a gnulib module added): regenerate, as Debian does.
  autoreconf -fi >/dev/null
  configure_build --with-included-unistring --without-p11-kit --without-tpm --without-tpm2 \
    --without-idn --without-zlib --without-brotli --without-zstd --disable-doc --disable-manpages --disable-tools \
    --disable-tests --disable-cxx --disable-guile --disable-nls --disable-libdane \
    --disable-valgrind-tests --disable-full-test-suite --disable-gtk-doc
  # What the QUIC client's TLS 1.3 handshake uses: ECDHE key exchange and ALPN, which QUIC
  # makes mandatory. (TLS 1.3 itself and the QUIC hooks are always built.)
  grep -qx '#define ENABLE_ECDHE 1' config.h
  grep -qx '#define ENABLE_ALPN 1' config.h
  # Its own libtasn1 and nettle would do, but the prefix's are the ones shipped: nettle with
  # hogweed, and libtasn1.
  grep -Eq '^Requires.private:.*\bhogweed\b' "$prefix/lib/pkgconfig/gnutls.pc"
  grep -Eq '^Requires.private:.*\blibtasn1\b' "$prefix/lib/pkgconfig/gnutls.pc"
}
