# Expat, the XML parser of the property lists.
source_package=expat
needs=(include/expat.h include/expat_external.h lib/pkgconfig/expat.pc)
[ "$link" = static ] && needs+=(lib/libexpat.a) || needs+=(lib/libexpat.dll.a bin/libexpat-1.dll)
build() {
  # Debian's security patches test `#if XML_DTD == 1` (and XML_NS likewise), which autoconf's
  # header satisfies; CMake's defines the names empty, and the test would not compile. Give them
  # the value autoconf gives.
  sed -i -E 's/^#cmakedefine (XML_DTD|XML_NS)$/#cmakedefine \1 1/' expat/expat_config.h.cmake
  cmake_build expat -DEXPAT_SHARED_LIBS=$shared -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF \
    -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_PKGCONFIG=ON
  # Parameter entities and namespaces are what the property lists' parser relies on.
  grep -qx '#define XML_DTD 1' _build/expat_config.h && grep -qx '#define XML_NS 1' _build/expat_config.h
}
