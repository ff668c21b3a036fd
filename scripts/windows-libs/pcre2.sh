# PCRE2 (8-bit), GLib's regular expressions.
source_package=pcre2
needs=(include/pcre2.h lib/pkgconfig/libpcre2-8.pc)
[ "$link" = static ] && needs+=(lib/libpcre2-8.a) || needs+=(lib/libpcre2-8.dll.a bin/libpcre2-8-0.dll)
build() {
  configure_build --enable-pcre2-8 --disable-pcre2-16 --disable-pcre2-32 --enable-unicode \
    --disable-pcre2grep-libz --disable-pcre2grep-libbz2 --disable-pcre2test-libreadline
}
