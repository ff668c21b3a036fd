# FreeType, the font rasteriser under fontconfig, HarfBuzz, Cairo and Pango.
source_package=freetype
deps=(zlib libpng)
needs=(include/freetype2/ft2build.h lib/pkgconfig/freetype2.pc)
[ "$link" = static ] && needs+=(lib/libfreetype.a) || needs+=(lib/libfreetype.dll.a bin/libfreetype-6.dll)
build() {
  # zlib and libpng from the prefix; HarfBuzz is built on FreeType, not under it.
  configure_build --with-zlib=yes --with-png=yes --with-harfbuzz=no --with-bzip2=no --with-brotli=no
  grep -q 'Requires.private:.*libpng' "$prefix/lib/pkgconfig/freetype2.pc"
}
