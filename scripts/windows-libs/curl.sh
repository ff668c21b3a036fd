# libcurl, which downloads the developer disk images and asks Apple's signing service: HTTPS on
# OpenSSL from the prefix, with zlib.
source_package=curl
deps=(zlib openssl)
needs=(include/curl/curl.h lib/pkgconfig/libcurl.pc)
[ "$link" = static ] && needs+=(lib/libcurl.a) || needs+=(lib/libcurl.dll.a bin/libcurl-4.dll)
build() {
  configure_build --with-openssl="$prefix" --with-zlib="$prefix" --disable-manual --disable-docs \
    --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
    --disable-pop3 --disable-imap --disable-smtp --disable-gopher --disable-mqtt --without-libpsl \
    --without-brotli --without-zstd --without-libssh2 --without-nghttp2 --without-ngtcp2 \
    --without-nghttp3 --without-librtmp --without-libidn2 --without-schannel --without-ca-bundle --without-ca-path
  # It must have found OpenSSL: without TLS there are no https downloads.
  grep -qx '#define USE_OPENSSL 1' lib/curl_config.h
  grep -q 'supported_features=.*SSL' "$prefix/lib/pkgconfig/libcurl.pc"
}
