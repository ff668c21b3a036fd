# libzip, which reads the developer disk image archives and packs the apps to install.
source_package=libzip
deps=(zlib)
needs=(include/zip.h include/zipconf.h lib/pkgconfig/libzip.pc)
[ "$link" = static ] && needs+=(lib/libzip.a) || needs+=(lib/libzip.dll.a bin/libzip.dll)
build() {
  # Deflate only (zlib from the prefix); its encryption from Windows' own crypto API.
  cmake_build . -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=ON
  # The zlib it found must be ours (Debian's mingw-w64 zlib package has one of its own).
  local z=$prefix/lib/libz.a
  [ "$link" = static ] || z=$prefix/lib/libz.dll.a
  grep -q "ZLIB_LIBRARY_RELEASE:FILEPATH=$z" _build/CMakeCache.txt ||
    grep -q "ZLIB_LIBRARY:FILEPATH=$z" _build/CMakeCache.txt
}
