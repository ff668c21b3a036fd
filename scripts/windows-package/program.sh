#!/usr/bin/env bash
# Configures and builds the whole program for 64-bit Windows (quayline.exe) against the shared
# libraries of a prefix that scripts/windows-libs/build.sh filled with QL_WINDOWS_LINK=shared
# (cmake/windows-program.cmake), and prints the path of the exe.
#
#   scripts/windows-package/program.sh PREFIX BUILD_FOLDER [-DNAME=VALUE ...]
#
# The options go to CMake (the maker's contact data, README.md).
#
# The exe is BUILD_FOLDER/src/main/quayline.exe; it needs the prefix's bin/*.dll and the mingw-w64
# runtime DLLs beside it (or on the search path) to start.
# JOBS   parallel compile jobs (default: the number of cores)
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 PREFIX BUILD_FOLDER [-DNAME=VALUE ...]" >&2; exit 2; }
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
prefix=$(realpath "$1")
build=$(realpath -m "$2")
shift 2
for arg in "$@"; do
  [[ $arg == -D?*=* ]] || { echo "usage: $0 PREFIX BUILD_FOLDER [-DNAME=VALUE ...]" >&2; exit 2; }
done
jobs=${JOBS:-$(nproc)}
[ -d "$prefix/.built" ] || { echo "$prefix is not a prefix of scripts/windows-libs/build.sh" >&2; exit 2; }
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
start=$(date +%s)
# -O2 without debug information: the package ships no symbols, and -g makes the link several
# times slower and the exe tens of megabytes larger.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DQL_WINDOWS_PREFIX="$prefix" -DQL_WINDOWS_PROGRAM=ON -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" "${launcher[@]}" "$@" >/dev/null
cmake --build "$build" -j"$jobs" --target quayline >&2  # stdout is the exe path alone
exe=$build/src/main/quayline.exe
[ -f "$exe" ] || { echo "no $exe after the build" >&2; exit 1; }
# A console program would open a console window beside its own on Windows.
headers=$(x86_64-w64-mingw32-objdump -p "$exe")
grep -q -E '^Subsystem[[:space:]]+0*2[[:space:]]' <<<"$headers" ||
  { echo "$exe is not linked for the Windows GUI subsystem" >&2; exit 1; }
# Explorer shows the program's icon from its resources (a group icon, type 14).
sed -n '/The .rsrc Resource Directory section/,$p' <<<"$headers" | grep -q -E '^0[0-9a-f]{2} +Entry: ID: 0x00000e,' ||
  { echo "$exe carries no icon resource" >&2; exit 1; }
echo "quayline.exe: $exe ($(($(date +%s) - start))s)" >&2
echo "$exe"
