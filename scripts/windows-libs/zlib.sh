# zlib, which libzip and libcurl compress with.
source_package=zlib
needs=(include/zlib.h include/zconf.h lib/pkgconfig/zlib.pc)
[ "$link" = static ] && needs+=(lib/libz.a) || needs+=(lib/libz.dll.a bin/zlib1.dll)
# zlib's own configure script: it names the library libz.a as zlib.pc's -lz says. (Its CMake
# build calls the libraries libzlibstatic.a and libzlib.dll.a, and its DLL rule wants
# win32/zlib1.rc, which the +dfsg tarball drops.) The DLL is linked here from the static
# library's objects, its import library named libz.dll.a so that -lz finds it.
build() {
  CHOST=$host ./configure --static --prefix="$prefix"
  make -j"$jobs" libz.a
  make install
  [ "$link" = static ] && return 0
  $CC -shared -o zlib1.dll -Wl,--whole-archive libz.a -Wl,--no-whole-archive -Wl,--out-implib,libz.dll.a
  install -D -m 755 zlib1.dll "$prefix/bin/zlib1.dll"
  install -m 644 libz.dll.a "$prefix/lib/libz.dll.a"
  rm -f "$prefix/lib/libz.a"
}
