# libtasn1, GnuTLS's ASN.1 parser.
source_package=libtasn1-6
needs=(include/libtasn1.h lib/pkgconfig/libtasn1.pc)
[ "$link" = static ] && needs+=(lib/libtasn1.a) || needs+=(lib/libtasn1.dll.a bin/libtasn1-6.dll)
build() {
  configure_build --disable-doc --disable-valgrind-tests
}
