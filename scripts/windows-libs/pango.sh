# Pango, the window's text layout: pango, pangoft2 and pangofc over fontconfig and FreeType,
# pangocairo, and pangowin32, which its Windows build always has.
source_package=pango1.0
deps=(glib harfbuzz fribidi fontconfig freetype cairo)
needs=(include/pango-1.0/pango/pango.h include/pango-1.0/pango/pangocairo.h include/pango-1.0/pango/pangofc-fontmap.h
       lib/pkgconfig/pango.pc lib/pkgconfig/pangocairo.pc lib/pkgconfig/pangofc.pc lib/pkgconfig/pangoft2.pc
       lib/pkgconfig/pangoot.pc lib/pkgconfig/pangowin32.pc)
if [ "$link" = static ]; then
  needs+=(lib/libpango-1.0.a lib/libpangocairo-1.0.a lib/libpangoft2-1.0.a lib/libpangowin32-1.0.a)
else
  needs+=(lib/libpango-1.0.dll.a lib/libpangocairo-1.0.dll.a lib/libpangoft2-1.0.dll.a lib/libpangowin32-1.0.dll.a
          bin/libpango-1.0-0.dll bin/libpangocairo-1.0-0.dll bin/libpangoft2-1.0-0.dll bin/libpangowin32-1.0-0.dll)
fi
build() {
  # The libraries alone: its viewer, examples, tests and tools are always built otherwise.
  sed -i -E "/^subdir\('(utils|examples|tests|tools)'\)/d" meson.build
  if grep -qE "^subdir\('(utils|examples|tests|tools)'\)" meson.build; then
    echo "meson.build still builds Pango's programs" >&2; return 1
  fi
  meson_build . -Dfontconfig=enabled -Dfreetype=enabled -Dcairo=enabled -Dxft=disabled -Dlibthai=disabled \
    -Dsysprof=disabled -Dintrospection=disabled -Dgtk_doc=false -Dinstall-tests=false
  # pangocairo draws fontconfig's fonts through cairo's FreeType backend: without cairo-ft it
  # would come out with no fontconfig font map.
  grep -q '^#define HAVE_CAIRO_FREETYPE' _build/config.h
  grep -q 'pangoft2' "$prefix/lib/pkgconfig/pangofc.pc"
}
