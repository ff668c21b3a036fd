# The Windows build of the layers that need nothing but the Windows SDK and header-only or
# source-shipped pieces, with their test suites (run under Wine by scripts/test-windows.sh).
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# Left out, because Debian ships no mingw-w64 build of what they link:
#   platform/plist, ios/nskeyedarchiver  expat (the archiver's local-time layer is built on its own)
#   platform/tls, ios (core)             OpenSSL
#   ios/dtx_codec                        lz4
#   platform/gui, src/ui                 GLFW, Cairo, Pango
# and so everything above them (the other ios services, src/).
add_compile_definitions(_WIN32_WINNT=0x0A00 UNICODE _UNICODE)
# One self-contained .exe per test: no runtime DLLs to find under Wine.
add_link_options(-static)

enable_testing()
find_package(Threads REQUIRED)

# fmt as header-only: only its own folder of /usr/include, never the Linux system headers.
set(ql_fmt_include "${CMAKE_BINARY_DIR}/fmt-include")
file(MAKE_DIRECTORY "${ql_fmt_include}")
file(CREATE_LINK /usr/include/fmt "${ql_fmt_include}/fmt" SYMBOLIC)
add_library(ql_fmt INTERFACE)
target_include_directories(ql_fmt SYSTEM INTERFACE "${ql_fmt_include}")
target_compile_definitions(ql_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS ql_fmt)

# GoogleTest from the sources Debian's googletest package ships (it defines the GTest:: names).
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)

set(ql_windows_modules platform/base platform/net platform/uuid platform/files platform/semver platform/locale
                       platform/process platform/tun ios/opack ios/http ios/xpc)
# Modules whose tests speak to Linux-side peers (hyperframe, nghttpd): their library only.
set(ql_windows_untested ios/http)
foreach(m ${ql_windows_modules})
  add_subdirectory("${CMAKE_SOURCE_DIR}/${m}" "${CMAKE_BINARY_DIR}/${m}")
  if(EXISTS "${CMAKE_SOURCE_DIR}/tests/${m}/CMakeLists.txt" AND NOT m IN_LIST ql_windows_untested)
    add_subdirectory("${CMAKE_SOURCE_DIR}/tests/${m}" "${CMAKE_BINARY_DIR}/tests/${m}")
  endif()
endforeach()

# The keyed archiver needs expat, its local-time layer only the C runtime; that runtime is
# msvcrt.dll, which lacks much of what UCRT has, and only a link and a run show it.
ql_test(ios_nskeyedarchiver_localtime_test
  SOURCES tests/ios/nskeyedarchiver/localtime_test.cpp ios/nskeyedarchiver/localtime_windows.cpp)
target_include_directories(ios_nskeyedarchiver_localtime_test PRIVATE ${CMAKE_SOURCE_DIR})
