# Nettle, GnuTLS's crypto, with hogweed, its public-key half, built on GMP: without GMP in the
# prefix configure quietly leaves hogweed out, and GnuTLS's configure then stops.
source_package=nettle
deps=(gmp)
needs=(include/nettle/nettle-meta.h include/nettle/rsa.h lib/pkgconfig/nettle.pc lib/pkgconfig/hogweed.pc)
[ "$link" = static ] && needs+=(lib/libnettle.a lib/libhogweed.a) ||
  needs+=(lib/libnettle.dll.a lib/libhogweed.dll.a bin/libnettle-8.dll bin/libhogweed-6.dll)
build() {
  configure_build --disable-documentation --disable-openssl --libdir="$prefix/lib"
  # Hogweed built, on GMP (not the slower mini-gmp): configure only warns when it leaves it out.
  grep -qx '#define WITH_HOGWEED 1' config.h
  grep -q -- '-lgmp' "$prefix/lib/pkgconfig/hogweed.pc"
}
