# Cairo, the window's drawing: image surfaces, PNG, FreeType and fontconfig fonts, and the
# Win32 surface and font that come with its Windows build.
source_package=cairo
deps=(zlib libpng freetype fontconfig pixman)
needs=(include/cairo/cairo.h include/cairo/cairo-ft.h include/cairo/cairo-win32.h include/cairo/cairo-features.h
       lib/pkgconfig/cairo.pc lib/pkgconfig/cairo-ft.pc lib/pkgconfig/cairo-fc.pc lib/pkgconfig/cairo-png.pc
       lib/pkgconfig/cairo-win32.pc lib/pkgconfig/cairo-win32-font.pc)
[ "$link" = static ] && needs+=(lib/libcairo.a) || needs+=(lib/libcairo.dll.a bin/libcairo-2.dll)
build() {
  # Debian's patch that limits the exports by a pattern gives libtool a second export list beside
  # the cairo.def of the Windows build, which libtool refuses: the Windows build keeps its own.
  patch -R -p1 <debian/patches/03_export-symbols.patch
  # Debian's patches change configure.ac and the Makefile.am files; Debian regenerates them too.
  autoreconf -fi
  # configure adds -Wp,-D_FORTIFY_SOURCE=2 where the compiler takes it; mingw-w64 then wants
  # libssp, libtool's link test fails, and cairo comes out static only.
  sed -i 's/MAYBE_WARN="$MAYBE_WARN -Wp,-D_FORTIFY_SOURCE=2"/:/' configure
  if grep -q 'FORTIFY_SOURCE' configure; then echo "configure still sets _FORTIFY_SOURCE" >&2; return 1; fi
  local kind=(--enable-shared --disable-static)
  [ "$link" = static ] && kind=(--disable-shared --enable-static)
  ./configure --host=$host --build="$(gcc -dumpmachine)" --prefix="$prefix" "${kind[@]}" \
    --enable-png=yes --enable-ft=yes --enable-fc=yes --enable-win32=yes --enable-win32-font=yes \
    --enable-xlib=no --enable-xlib-xrender=no --enable-xcb=no --enable-xlib-xcb=no --enable-xcb-shm=no \
    --enable-qt=no --enable-quartz=no --enable-gl=no --enable-glesv2=no --enable-glesv3=no \
    --enable-egl=no --enable-glx=no --enable-wgl=no --enable-script=no --enable-ps=no --enable-pdf=no \
    --enable-svg=no --enable-xml=no --enable-tee=no --enable-gobject=no --enable-trace=no \
    --enable-interpreter=no --enable-symbol-lookup=no --enable-pthread=no --disable-valgrind \
    --disable-gtk-doc
  # The library alone (its tests, perf and util programs are not needed).
  make -j"$jobs" -C src
  make -C src install
  local f
  for f in CAIRO_HAS_IMAGE_SURFACE CAIRO_HAS_PNG_FUNCTIONS CAIRO_HAS_FT_FONT CAIRO_HAS_FC_FONT \
           CAIRO_HAS_WIN32_SURFACE CAIRO_HAS_WIN32_FONT; do
    grep -q "^#define $f 1" "$prefix/include/cairo/cairo-features.h" || { echo "cairo without $f" >&2; return 1; }
  done
}
