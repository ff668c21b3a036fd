#!/usr/bin/env bash
# The Windows build of the platform layers (mingw-w64), on the cheap libraries cross-built from
# Debian's source packages (scripts/windows-libs), and their test suites under Wine: headless,
# in a fresh Wine prefix of its own that is removed afterwards. Called by scripts/test.sh.
#
#   scripts/test-windows.sh [--build-only]   (--build-only: the libraries and the build, no Wine)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
jobs=${JOBS:-$(nproc)}
wine=/usr/lib/wine/wine64
build_only=false
[ "${1:-}" = --build-only ] && build_only=true
echo "== Windows build (mingw-w64)$($build_only || echo " and tests under Wine") ($(date +%T))"
stage_start=$(date +%s)
# The libraries cross-built from Debian's source packages, into a prefix reused when present.
libs=${QL_WINDOWS_LIBS:-$PWD/build-windows-libs}
QL_WINDOWS_LIBS=$libs JOBS=$jobs ./scripts/windows-libs/build.sh
libs_end=$(date +%s)
# Lightly optimised and without debug information: a third of the compile time of -O2 -g. (Not
# -O0: then libstdc++.a and our objects both define type_info::operator== and the link fails.)
# Unity units and the tests' precompiled header, as in the Linux builds: a fifth less time.
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DQL_WINDOWS_PREFIX="$libs/prefix" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 -DCMAKE_C_FLAGS_DEBUG=-O1 -DQL_UNITY=ON >/dev/null
cmake --build build-windows -j"$jobs"
build_end=$(date +%s)
if $build_only; then
  echo "Windows build: libraries $((libs_end - stage_start))s, build $((build_end - libs_end))s"
  exit 0
fi

tmp=$(mktemp -d /tmp/ql-wine.XXXXXX)
export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all
# No display, and no Mono or Gecko installer asking to download.
unset DISPLAY WAYLAND_DISPLAY
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  "${wine%/*}/wineserver" -k 2>/dev/null || true  # this prefix's server only
  rm -rf "$tmp"
}
trap cleanup EXIT
# Wine takes the user's locale from LANG when the C library knows it: the locale test checks that
# GetUserDefaultLocaleName gives it back.
mkdir -p "$tmp/locale"
localedef -i zh_CN -f UTF-8 "$tmp/locale/zh_CN.UTF-8"
export LOCPATH="$tmp/locale" LANG=zh_CN.UTF-8 LC_ALL=

boot_start=$(date +%s.%N)
"$wine" wineboot --init >"$tmp/wineboot.log" 2>&1 || { cat "$tmp/wineboot.log"; exit 1; }
"${wine%/*}/wineserver" -w
boot_end=$(date +%s.%N)

ctest --test-dir build-windows -j"$jobs" --output-on-failure
end=$(date +%s)
awk -v l=$((libs_end - stage_start)) -v b=$((build_end - libs_end)) -v w0="$boot_start" -v w1="$boot_end" -v e="$end" -v s="$stage_start" \
  'BEGIN { printf "Windows stage: libraries %ds, build %ds, Wine prefix start %.1fs, tests %.0fs, total %ds\n", l, b, w1 - w0, e - w1, e - s }'
