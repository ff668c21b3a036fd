# HarfBuzz, the text shaper under Pango.
source_package=harfbuzz
deps=(freetype)
needs=(include/harfbuzz/hb.h include/harfbuzz/hb-ft.h lib/pkgconfig/harfbuzz.pc)
[ "$link" = static ] && needs+=(lib/libharfbuzz.a) || needs+=(lib/libharfbuzz.dll.a bin/libharfbuzz-0.dll)
build() {
  # With FreeType (Pango's fonts are FreeType faces); Pango needs none of its GLib, GObject,
  # Cairo, ICU or Graphite parts, and without GLib its command-line tools are not built.
  meson_build . -Dfreetype=enabled -Dglib=disabled -Dgobject=disabled -Dcairo=disabled -Dchafa=disabled \
    -Dicu=disabled -Dgraphite=disabled -Dgdi=disabled -Ddirectwrite=disabled -Dtests=disabled \
    -Dintrospection=disabled -Ddocs=disabled -Dbenchmark=disabled
  grep -q '^#define HB_HAS_FREETYPE' "$prefix/include/harfbuzz/hb-features.h"
}
