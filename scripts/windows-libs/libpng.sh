# libpng, the PNG reader of FreeType and Cairo.
source_package=libpng1.6
deps=(zlib)
needs=(include/png.h lib/pkgconfig/libpng.pc lib/pkgconfig/libpng16.pc)
[ "$link" = static ] && needs+=(lib/libpng16.a) || needs+=(lib/libpng16.dll.a lib/libpng.dll.a bin/libpng16-16.dll)
build() {
  configure_build
}
