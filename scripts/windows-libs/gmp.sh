# GMP, the big numbers of nettle's public-key half (hogweed), which GnuTLS needs.
source_package=gmp
needs=(include/gmp.h lib/pkgconfig/gmp.pc)
[ "$link" = static ] && needs+=(lib/libgmp.a) || needs+=(lib/libgmp.dll.a bin/libgmp-10.dll)
build() {
  # The +dfsg tarball drops doc/ (the manual). Debian's patch takes it out of configure.ac and
  # Makefile.am, which would need this release's automake to regenerate: take it out of the
  # generated files instead, and keep them newer than their sources so make leaves them be.
  sed -i 's| doc/Makefile | |; s|"doc/Makefile") CONFIG_FILES=.*;;||' configure
  sed -i -E 's/^(SUBDIRS = .*) doc$/\1/' Makefile.in
  touch aclocal.m4; touch configure config.in; find . -name Makefile.in -exec touch {} +
  # Only the C library is built. With CXX set, libtool still sets up its C++ half, without
  # knowing the compiler is g++ (configure runs no C++ checks then), and that half's library
  # names, MSVC's (the import library named as the DLL, over it), are the ones the C library gets.
  (unset CXX; configure_build)
  # The DLL is a program image, not an import library written over it.
  [ "$link" = static ] || [ "$(head -c2 "$prefix/bin/libgmp-10.dll")" = MZ ]
}
