# libffi, which GLib's object system calls through.
source_package=libffi
needs=(include/ffi.h lib/pkgconfig/libffi.pc)
[ "$link" = static ] && needs+=(lib/libffi.a) || needs+=(lib/libffi.dll.a bin/libffi-8.dll)
build() {
  configure_build --disable-docs --disable-multi-os-directory
}
