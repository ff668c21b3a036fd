# fontconfig, which finds the fonts that Pango lays text out with (pangofc, and the window's
# font choice in platform/locale).
source_package=fontconfig
deps=(expat freetype)
needs=(include/fontconfig/fontconfig.h lib/pkgconfig/fontconfig.pc)
[ "$link" = static ] && needs+=(lib/libfontconfig.a) || needs+=(lib/libfontconfig.dll.a bin/libfontconfig-1.dll)
build() {
  # The library alone: no tools, documentation, translations or tests, and no font cache made
  # at install (the package ships its own fonts.conf; the cache is made where it says, on first
  # use). Its object-name table is made with gperf.
  meson_build . -Ddoc=disabled -Dnls=disabled -Dtests=disabled -Dtools=disabled -Dcache-build=disabled
  grep -q '^Requires.*freetype2' "$prefix/lib/pkgconfig/fontconfig.pc"
}
