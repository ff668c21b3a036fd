# LZ4, which DTX messages from a device are compressed with.
source_package=lz4
needs=(include/lz4.h include/lz4hc.h lib/pkgconfig/liblz4.pc)
[ "$link" = static ] && needs+=(lib/liblz4.a) || needs+=(lib/liblz4.dll.a bin/liblz4.dll)
build() {
  local static=ON
  [ "$link" = static ] || static=OFF
  cmake_build build/cmake -DLZ4_BUILD_CLI=OFF -DLZ4_BUILD_LEGACY_LZ4C=OFF -DBUILD_STATIC_LIBS=$static
}
