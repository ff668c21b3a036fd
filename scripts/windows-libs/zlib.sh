# zlib, which libzip compresses with.
source_package=zlib
needs=(include/zlib.h include/zconf.h lib/libz.a lib/pkgconfig/zlib.pc)
# zlib's own configure script: it names the library libz.a as zlib.pc's -lz says. (Its CMake
# build calls the static library libzlibstatic.a, and its DLL rule wants win32/zlib1.rc, which
# the +dfsg tarball drops: a DLL build needs that resource file made, and libz.dll.a named so.)
build() {
  [ "$link" = static ] || { echo "zlib: only the static library is built here"; return 1; }
  CHOST=$host ./configure --static --prefix="$prefix"
  make -j"$jobs" libz.a
  make install
}
