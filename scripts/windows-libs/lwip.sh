# lwIP, the user-space TCP/IP stack of a device's tunnel: Debian's Unix port (options, cc.h and
# the sys_arch layer on pthreads), here on winpthreads, built as the library lib/CMakeLists.txt
# makes for Debian.
source_package=lwip
needs=(include/lwip/lwip/tcpip.h include/lwip/lwipopts.h include/lwip/arch/cc.h lib/pkgconfig/lwip.pc)
[ "$link" = static ] && needs+=(lib/liblwip.a) || needs+=(lib/liblwip.dll.a bin/liblwip.dll)
build() {
  # Some of its files have DOS line ends: the edits below are line-anchored.
  sed -i 's/\r$//' CMakeLists.txt lib/CMakeLists.txt port/Filelists.cmake port/include/arch/cc.h port/include/lwipopts.h
  # Windows is LLP64: the port keys its 64-bit settings to __LP64__, which it does not define.
  # Without IPV6_FRAG_COPYHEADER the IPv6 reassembly's helper outgrows the fragment header and an
  # assertion aborts the program once a tunnel is up; MEM_ALIGNMENT likewise. The program uses
  # the raw and tcpip APIs only: the POSIX socket layer (its headers are Unix ones) is left out.
  sed -i 's/^#if defined __LP64__$/#if defined __LP64__ || defined _WIN64/' port/include/arch/cc.h port/include/lwipopts.h
  sed -i -E 's|^#define NO_SYS +0$|&\n#ifdef _WIN32\n#define LWIP_SOCKET 0\n#endif|
             s|^#define LWIP_SOCKET_EXTERNAL_HEADERS +1$|#ifndef _WIN32\n&\n#endif|' port/include/lwipopts.h
  # Its errno macro is a function call, as glibc's: take <errno.h> as the port does on Linux.
  sed -i 's/^#if defined(LWIP_UNIX_LINUX) || defined(LWIP_UNIX_HURD) || defined(LWIP_UNIX_KFREEBSD)$/& || defined(_WIN32)/' port/include/arch/cc.h
  grep -q '^#if .*defined(_WIN32)$' port/include/arch/cc.h
  # Only the port's thread layer: its tap, serial and fifo drivers are Unix device code.
  sed -i -E '/port\/netif\/(fifo|list|sio|tapif)\.c/d' port/Filelists.cmake
  # Warnings are not errors with another compiler's headers; the DLL and import library go to
  # bin and lib (the rule installs a Unix shared object only).
  sed -i '/^ *-Werror$/d; s|^install(TARGETS lwip LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})|install(TARGETS lwip RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})|' lib/CMakeLists.txt
  grep -q 'RUNTIME DESTINATION' lib/CMakeLists.txt
  # Its source-archive target wants Doxygen's documentation target: not made here.
  sed -i '/^add_dependencies(dist lwipdocs)$/d' CMakeLists.txt
  [ "$link" = static ] && sed -i 's/^set (BUILD_SHARED_LIBS ON)$/set (BUILD_SHARED_LIBS OFF)/' lib/CMakeLists.txt
  cmake_build . -DCMAKE_INSTALL_LIBDIR=lib
  # What the program compiles against must say so.
  local got
  got=$(printf '#include "lwip/opt.h"\n#include "lwip/arch.h"\nIPV6_FRAG_COPYHEADER LWIP_SOCKET LWIP_SOCKET_EXTERNAL_HEADERS MEM_ALIGNMENT\n' |
        $CC -E -P -I"$prefix/include/lwip" -x c - | tail -n 1)
  [ "$got" = "1 0 0 8" ] || { echo "lwIP's Windows options: IPV6_FRAG_COPYHEADER LWIP_SOCKET LWIP_SOCKET_EXTERNAL_HEADERS MEM_ALIGNMENT = $got"; return 1; }
}
