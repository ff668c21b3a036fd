#!/usr/bin/env bash
# Syntax-checks with the mingw-w64 cross compiler every source that ships on Windows and is not
# built by the Windows build (cmake/windows.cmake, run by scripts/test-windows.sh), so none rots
# unseen: all of platform/, ios/ and src/ but the *_posix / *_linux files.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
cxx=x86_64-w64-mingw32-g++-posix
jobs=${JOBS:-$(nproc)}
inc=$(mktemp -d)
trap 'rm -rf "$inc"' EXIT
# The Linux headers of the libraries our sources use, one folder or file each: the rest of
# /usr/include belongs to glibc and must stay out.
for d in fmt nlohmann GLFW fontconfig ngtcp2 gnutls; do
  [ -d "/usr/include/$d" ] && ln -s "/usr/include/$d" "$inc/$d"
done
# GnuTLS's Linux header takes struct iovec from sys/uio.h, which mingw-w64 lacks; its Windows
# build has its own. A stand-in of the one struct it names is enough for a syntax check.
mkdir -p "$inc/sys"
printf '#pragma once\n#include <stddef.h>\nstruct iovec { void* iov_base; size_t iov_len; };\n' >"$inc/sys/uio.h"
for f in expat.h expat_external.h lz4.h lz4hc.h zip.h zipconf.h zlib.h zconf.h httplib.h; do
  [ -e "/usr/include/$f" ] && ln -s "/usr/include/$f" "$inc/$f"
done
arch=/usr/include/$(gcc -dumpmachine)
mkdir -p "$inc/openssl"
ln -s /usr/include/openssl/* "$arch"/openssl/* "$inc/openssl/"
[ -d "$arch/curl" ] && ln -s "$arch/curl" "$inc/curl"
mapfile -t pkg < <(pkg-config --cflags-only-I glfw3 cairo pango pangocairo pangofc fontconfig |
  tr ' ' '\n' | grep -v -x -e '' -e '-I/usr/include' -e "-I$arch")
# The user-space stack's headers: the project's lwIP options and Debian's lwIP source.
lwip_tree=$(./scripts/lwip-source.sh)
pkg+=(-Iios/tunnel/lwip/include "-I$lwip_tree/src/include")

# Built for Windows already: the module folders of cmake/windows.cmake.
mapfile -t built < <(sed -n '/^set(ql_windows_modules/,/)/p' cmake/windows.cmake | tr ' ()' '\n\n\n' |
  grep -E '^(platform|ios|src)/')
skip_re="_(posix|linux)\.cpp$"
for m in "${built[@]}"; do skip_re+="|^$m/[^/]+\.cpp$"; done
# and the single sources it builds without the rest of their module.
mapfile -t built_files < <(sed -n '/^set(ql_windows_sources/,/)/p' cmake/windows.cmake | tr ' ()' '\n\n\n' |
  grep -E '^(platform|ios|src)/.*\.cpp$')
for f in "${built_files[@]}"; do skip_re+="|^${f//./\\.}$"; done

mapfile -t files < <(git ls-files 'platform/*.cpp' 'ios/*.cpp' 'src/*.cpp' | grep -v -E "$skip_re")
if [ ${#files[@]} -eq 0 ]; then echo "no Windows files"; exit 0; fi
echo "  ${#files[@]} files (${#built[@]} modules and ${#built_files[@]} single files are built for Windows instead)"
flags=(-std=c++2b -DFMT_HEADER_ONLY -D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE -I. -I"$inc" "${pkg[@]}")
# The standard library, fmt (header-only here) and nlohmann-json are most of each file's time:
# compile them once into a precompiled header that every check includes first.
cat >"$inc/ql_check_pch.h" <<'EOF'
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
EOF
"$cxx" "${flags[@]}" -x c++-header "$inc/ql_check_pch.h" -o "$inc/ql_check_pch.h.gch"
printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} sh -c \
  'cxx=$0 inc=$1; shift; "$cxx" -fsyntax-only -Winvalid-pch -include "$inc/ql_check_pch.h" "$@" {} ||
     { echo "FAILED: {}"; exit 255; }' "$cxx" "$inc" "${flags[@]}"
