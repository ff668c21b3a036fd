# libintl, GLib's message translation (GLib's build cannot do without one).
source_package=gettext
needs=(include/libintl.h)
[ "$link" = static ] && needs+=(lib/libintl.a) || needs+=(lib/libintl.dll.a bin/libintl-8.dll)
build() {
  # gettext-runtime's intl alone: the tools, libasprintf, Java and C# are not built. Debian's
  # changes to gettext-runtime's Makefile.am and configure.ac (link order, Java versions) are not
  # about this build; its generated files are marked newer, so make does not run automake again.
  cd gettext-runtime
  touch aclocal.m4 && touch configure config.h.in && find . -name Makefile.in -exec touch {} +
  local kind=(--enable-shared --disable-static)
  [ "$link" = static ] && kind=(--disable-shared --enable-static)
  ./configure --host=$host --build="$(gcc -dumpmachine)" --prefix="$prefix" "${kind[@]}" \
    --disable-java --disable-csharp --disable-libasprintf --disable-c++ --disable-openmp \
    --disable-rpath --enable-threads=windows --without-libiconv-prefix --with-included-gettext
  make -j"$jobs" -C intl
  make -C intl install
}
