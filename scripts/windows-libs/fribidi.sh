# FriBidi, Pango's bidirectional text.
source_package=fribidi
needs=(include/fribidi/fribidi.h lib/pkgconfig/fribidi.pc)
[ "$link" = static ] && needs+=(lib/libfribidi.a) || needs+=(lib/libfribidi.dll.a bin/libfribidi-0.dll)
build() {
  meson_build . -Ddocs=false
}
