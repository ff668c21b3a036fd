# OpenSSL 3, the TLS of the device link, its services and libcurl.
source_package=openssl
needs=(include/openssl/ssl.h lib/pkgconfig/openssl.pc lib/pkgconfig/libssl.pc lib/pkgconfig/libcrypto.pc)
[ "$link" = static ] && needs+=(lib/libssl.a lib/libcrypto.a) ||
  needs+=(lib/libssl.dll.a lib/libcrypto.dll.a bin/libssl-3-x64.dll bin/libcrypto-3-x64.dll)
build() {
  local kind=shared
  [ "$link" = static ] && kind=no-shared
  # CC, AR, RANLIB and RC name the cross tools already (no --cross-compile-prefix).
  ./Configure mingw64 $kind no-tests --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl"
  make -j"$jobs" build_libs
  make install_dev install_runtime_libs
}
