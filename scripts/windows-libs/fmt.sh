# fmt, the formatting library of every module.
source_package=fmtlib
needs=(include/fmt/format.h lib/cmake/fmt/fmt-config.cmake lib/pkgconfig/fmt.pc)
[ "$link" = static ] && needs+=(lib/libfmt.a) || needs+=(lib/libfmt.dll.a bin/libfmt.dll)
build() {
  cmake_build . -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
}
