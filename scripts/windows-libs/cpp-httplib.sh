# cpp-httplib (one header), the HTTP server that tells local programs about the open tunnels.
source_package=cpp-httplib
needs=(include/httplib.h)
build() {
  install -D -m 644 httplib.h "$prefix/include/httplib.h"
}
