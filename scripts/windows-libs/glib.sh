# GLib (glib, gobject, gio), which Pango builds on.
source_package=glib2.0
deps=(zlib libffi pcre2 libintl)
needs=(include/glib-2.0/glib.h lib/glib-2.0/include/glibconfig.h
       lib/pkgconfig/glib-2.0.pc lib/pkgconfig/gobject-2.0.pc lib/pkgconfig/gio-2.0.pc lib/pkgconfig/gmodule-2.0.pc)
if [ "$link" = static ]; then
  needs+=(lib/libglib-2.0.a lib/libgobject-2.0.a lib/libgio-2.0.a lib/libgmodule-2.0.a)
else
  needs+=(lib/libglib-2.0.dll.a lib/libgobject-2.0.dll.a lib/libgio-2.0.dll.a lib/libgmodule-2.0.dll.a
          bin/libglib-2.0-0.dll bin/libgobject-2.0-0.dll bin/libgio-2.0-0.dll bin/libgmodule-2.0-0.dll)
fi
build() {
  # Without its optional extras: no tests, translations, documentation, tracing or ELF
  # resources (iconv is its own win_iconv on Windows). Its gio tools are always built. libintl has
  # no .pc file: meson looks for it with the compiler, told where the prefix is.
  meson_build . -Dc_args="-I$prefix/include" -Dc_link_args="-L$prefix/lib" \
    -Dtests=false -Dinstalled_tests=false -Dnls=disabled -Dman=false -Dgtk_doc=false -Dselinux=disabled \
    -Dxattr=false -Dlibmount=disabled -Dsysprof=disabled -Dlibelf=disabled -Ddtrace=false -Dsystemtap=false
}
