# The Windows build of the layers that need only the Windows SDK, source-shipped pieces and the
# cheap libraries that scripts/windows-libs/build.sh cross-builds from Debian's source packages
# into a prefix (zlib, lz4, expat, fmt, libzip), with their test suites (run under Wine by
# scripts/test-windows.sh, which builds the prefix first):
#
#   scripts/windows-libs/build.sh
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#     -DQL_WINDOWS_PREFIX=$PWD/build-windows-libs/prefix
#
# Left out, because their libraries are not cross-built for CI (too costly for every run):
#   platform/tls, ios (core)             OpenSSL
#   ios/dtx_codec's connection           OpenSSL, through the device link (its codec is built)
#   platform/http                        libcurl
#   platform/gui, src/ui                 GLFW, Cairo, Pango
# and so everything above them (the other ios services, src/).
set(QL_WINDOWS_PREFIX "" CACHE PATH "The prefix of the cross-built libraries (scripts/windows-libs/build.sh)")
if(NOT QL_WINDOWS_PREFIX OR NOT EXISTS "${QL_WINDOWS_PREFIX}/.built")
  message(FATAL_ERROR "QL_WINDOWS_PREFIX must name the prefix that scripts/windows-libs/build.sh fills "
                      "(build-windows-libs/prefix by default); it is \"${QL_WINDOWS_PREFIX}\"")
endif()
# The whole program instead, against the package prefix's DLLs (cmake/windows-program.cmake).
option(QL_WINDOWS_PROGRAM "Build quayline.exe and every module against the prefix's shared libraries, no tests" OFF)
if(QL_WINDOWS_PROGRAM)
  include(cmake/windows-program.cmake)
  return()
endif()
list(APPEND CMAKE_FIND_ROOT_PATH "${QL_WINDOWS_PREFIX}")
add_compile_definitions(_WIN32_WINNT=0x0A00 UNICODE _UNICODE)
# One self-contained .exe per test: no runtime DLLs to find under Wine.
add_link_options(-static)

enable_testing()
find_package(Threads REQUIRED)

find_package(fmt 9 REQUIRED CONFIG)

# nlohmann-json is header-only: Debian's Linux header through a folder of its own, since the rest
# of /usr/include belongs to glibc and must stay out.
set(ql_json_include "${CMAKE_BINARY_DIR}/json-include")
file(MAKE_DIRECTORY "${ql_json_include}")
file(CREATE_LINK /usr/include/nlohmann "${ql_json_include}/nlohmann" SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${ql_json_include}")

# GoogleTest from the sources Debian's googletest package ships (it defines the GTest:: names).
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)

set(ql_windows_modules platform/base platform/net platform/uuid platform/files platform/semver
                       platform/locale platform/process platform/tun platform/plist ios/opack ios/http
                       ios/xpc ios/nskeyedarchiver)
# Modules whose tests speak to Linux-side peers (hyperframe, nghttpd): their library only.
set(ql_windows_untested ios/http)
foreach(m ${ql_windows_modules})
  add_subdirectory("${CMAKE_SOURCE_DIR}/${m}" "${CMAKE_BINARY_DIR}/${m}")
  if(EXISTS "${CMAKE_SOURCE_DIR}/tests/${m}/CMakeLists.txt" AND NOT m IN_LIST ql_windows_untested)
    add_subdirectory("${CMAKE_SOURCE_DIR}/tests/${m}" "${CMAKE_BINARY_DIR}/tests/${m}")
  endif()
endforeach()

# Single sources built without the rest of their module, which needs a library not built here.
# The DTX codec without its connection (which stands on the device link and OpenSSL):
set(ql_windows_sources ios/dtx_codec/dtx.cpp)
find_path(QL_LZ4_INCLUDE lz4.h REQUIRED)
find_library(QL_LZ4_LIBRARY lz4 REQUIRED)
ql_library(ios_dtx_codec SOURCES ios/dtx_codec/dtx.cpp DEPS ql_base ios_nskeyedarchiver)
target_include_directories(ios_dtx_codec PRIVATE "${QL_LZ4_INCLUDE}")
target_link_libraries(ios_dtx_codec PRIVATE "${QL_LZ4_LIBRARY}")
ql_test(ios_dtx_codec_tests SOURCES tests/ios/dtx_codec/dtx_test.cpp
  DEPS ios_dtx_codec ios_nskeyedarchiver ql_base nlohmann_json::nlohmann_json)
# Its LZ4 and peer cases read what the Python writers make (python3-lz4): Wine cannot start them
# from the test, so a fixture runs them on the Linux side first and the test finds the folder.
set(ql_dtx_frames "${CMAKE_BINARY_DIR}/tests/ios/dtx_codec/frames")
add_test(NAME ios_dtx_codec_frames COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && \
    /usr/bin/python3 \"$0/lz4_blocks.py\" \"$1\" && /usr/bin/python3 \"$0/dtx_frames.py\" write \
    \"$1/stream\" \"$1/nb\" \"$1/two.bv41\" >\"$1/want.json\"" "${CMAKE_SOURCE_DIR}/tests/ios/dtx_codec" "${ql_dtx_frames}")
set_tests_properties(ios_dtx_codec_frames PROPERTIES FIXTURES_SETUP dtx_frames)
set_tests_properties(ios_dtx_codec_tests PROPERTIES FIXTURES_REQUIRED dtx_frames
  ENVIRONMENT "QL_DTX_FRAMES=Z:${ql_dtx_frames}")
