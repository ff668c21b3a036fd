# The whole program for 64-bit Windows: every module of platform/, ios/ and src/ and src/main's
# quayline.exe, linked against the DLLs of the package's prefix (scripts/package-windows.sh fills
# it with QL_WINDOWS_LINK=shared). No test binaries: the tests run in the layers' build above.
#
#   scripts/windows-package/program.sh PREFIX BUILD_FOLDER
#
# Included by cmake/windows.cmake when QL_WINDOWS_PROGRAM is on.

# Libraries the program links, by their stamps in the prefix: a missing one is named here rather
# than by the first find_package that trips over it.
set(ql_program_libs zlib lz4 expat fmt libzip openssl curl cpp-httplib nlohmann-json gnutls ngtcp2
                    glfw fontconfig glib harfbuzz cairo pango)
set(ql_missing)
foreach(lib ${ql_program_libs})
  if(NOT EXISTS "${QL_WINDOWS_PREFIX}/.built/${lib}")
    list(APPEND ql_missing ${lib})
  endif()
endforeach()
if(ql_missing)
  list(JOIN ql_missing " " ql_missing)
  message(FATAL_ERROR "The prefix ${QL_WINDOWS_PREFIX} lacks libraries the program needs: ${ql_missing} "
                      "(QL_WINDOWS_LINK=shared scripts/windows-libs/build.sh builds them)")
endif()

# Before the mingw-w64 sysroot: its own packages (a zlib, say) must not stand in for the prefix's.
list(PREPEND CMAKE_FIND_ROOT_PATH "${QL_WINDOWS_PREFIX}")
add_compile_definitions(_WIN32_WINNT=0x0A00 UNICODE _UNICODE)
# No symbol table in the exe: it is nearly half of its size, and the package ships no debugger.
add_link_options(-s)

# pkg-config looks into the prefix alone, never at the build machine's libraries. The prefix may
# have been moved since its libraries were installed: --define-prefix takes each library's prefix
# from where its .pc file lies, not from the path written into it.
set(ENV{PKG_CONFIG_LIBDIR} "${QL_WINDOWS_PREFIX}/lib/pkgconfig:${QL_WINDOWS_PREFIX}/share/pkgconfig:${CMAKE_BINARY_DIR}/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --define-prefix)
# cpp-httplib's Windows build is its single header (implementation included) and installs no .pc
# file; this one stands for it, with what the header needs from the system.
file(WRITE "${CMAKE_BINARY_DIR}/pkgconfig/cpp-httplib.pc"
  "includedir=${QL_WINDOWS_PREFIX}/include\n"
  "Name: cpp-httplib\nDescription: HTTP server and client (single header)\nVersion: 0\n"
  "Libs: -lws2_32\nCflags: -I\${includedir}\n")

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt 9 REQUIRED CONFIG)

# Every module folder with a CMakeLists.txt, as in the Linux build.
ql_add_modules()
add_subdirectory("${CMAKE_SOURCE_DIR}/ios")
