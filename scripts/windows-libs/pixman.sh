# pixman, Cairo's pixel compositing.
source_package=pixman
needs=(include/pixman-1/pixman.h lib/pkgconfig/pixman-1.pc)
[ "$link" = static ] && needs+=(lib/libpixman-1.a) || needs+=(lib/libpixman-1.dll.a bin/libpixman-1-0.dll)
build() {
  meson_build . -Dtests=disabled -Dgtk=disabled -Dlibpng=disabled -Dopenmp=disabled
}
