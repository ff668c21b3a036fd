#!/usr/bin/env bash
# Cross-builds for x86_64-w64-mingw32, from Debian's source packages, the libraries that the
# Windows build links (one rule file per library beside this script) into one prefix, and
# reuses what is there: a library is fetched and built again only when it is missing from the
# prefix or its rule file changed. A library that fails, or comes out without a file the program
# needs, stops the build with its log.
#
#   scripts/windows-libs/build.sh [LIBRARY...]    (default: all, in dependency order)
#
# QL_WINDOWS_LIBS   the folder of sources, logs and the prefix (default: build-windows-libs in the
#                   checkout; outside build-windows, so a fresh Windows build keeps it)
# QL_WINDOWS_LINK   static (default; the test programs are self-contained .exe files) or shared
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
dir=${QL_WINDOWS_LIBS:-$root/build-windows-libs}
link=${QL_WINDOWS_LINK:-static}
jobs=${JOBS:-$(nproc)}
case $link in static) shared=OFF ;; shared) shared=ON ;; *) echo "QL_WINDOWS_LINK: static or shared" >&2; exit 2 ;; esac
prefix=$dir/prefix
host=x86_64-w64-mingw32
libs=("$@")
[ ${#libs[@]} -gt 0 ] || libs=(zlib lz4 expat fmt libzip)
mkdir -p "$prefix/.built" "$dir/logs"

# What the rule files use: the cross compilers of cmake/mingw-w64.cmake, and a CMake command
# line that finds earlier libraries in the prefix.
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib RC=$host-windres
export QL_WINDOWS_PREFIX=$prefix
cmake_cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release
             -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=$shared)
# Configure, build and install a CMake project: cmake_build SOURCE_DIR [-Doption...]
cmake_build() {
  local src=$1; shift
  cmake -S "$src" -B _build "${cmake_cross[@]}" "$@"
  cmake --build _build -j"$jobs"
  cmake --install _build
}

# The sources, by package name: a point release replaces a version and the old one is gone.
# Where the newest version's files are not to be had (a security update's tarball missing from a
# mirror), the suites' own versions are tried in turn.
srcs_ready=0
fetch() {
  local pkg=$1 out=$2 suite tried=()
  if [ $srcs_ready -eq 0 ]; then
    "$here/deb-src.sh"
    srcs_ready=1
  fi
  rm -rf "$out"; mkdir -p "$out"
  local suites=("")
  mapfile -t -O 1 suites < <(apt-get indextargets --format '$(RELEASE)' 'Created-By: Sources' 2>/dev/null | sort -u)
  for suite in "${suites[@]}"; do
    local want=$pkg${suite:+/$suite}
    tried+=("$want")
    if (cd "$out" && apt-get source -qq "$want" >fetch.log 2>&1); then
      local tree
      tree=$(find "$out" -mindepth 3 -maxdepth 3 -path '*/debian/changelog' -printf '%h\n' | head -1)
      tree=${tree%/debian}
      if [ -n "$tree" ]; then
        echo "$tree"
        return 0
      fi
    fi
    grep -E '^(E|W):' "$out/fetch.log" | grep -v unsandboxed >&2 || true
    find "$out" -mindepth 1 -maxdepth 1 ! -name fetch.log -exec rm -rf {} +
  done
  echo "could not fetch the source package $pkg (tried: ${tried[*]})" >&2
  return 1
}

for lib in "${libs[@]}"; do
  rule=$here/$lib.sh
  [ -f "$rule" ] || { echo "no rule file $rule" >&2; exit 2; }
  unset -f build
  source_package="" needs=() deps=()
  # shellcheck source=/dev/null
  source "$rule"
  # The rule, the link kind and the rules of what it builds on decide whether the prefix's copy holds.
  key=$( { cat "$rule"; echo "$link"; for d in "${deps[@]}"; do cat "$prefix/.built/$d" 2>/dev/null; done; } |
        sha256sum | cut -c1-16)
  stamp=$prefix/.built/$lib
  missing=()
  for f in "${needs[@]}"; do [ -e "$prefix/$f" ] || missing+=("$f"); done
  if [ ${#missing[@]} -eq 0 ] && [ -f "$stamp" ] && [ "$(sed -n 1p "$stamp")" = "$key" ]; then
    echo "  $lib $(sed -n 2p "$stamp"): in the prefix"
    continue
  fi
  start=$(date +%s)
  tree=$(fetch "$source_package" "$dir/src/$lib")
  version=$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Version)
  echo "  $lib: source package $source_package $version"
  log=$dir/logs/$lib.log
  rm -f "$stamp"
  if ! (cd "$tree" && set -x && build) >"$log" 2>&1; then
    echo "== $lib failed to build; its log ($log):" >&2
    tail -n 80 "$log" >&2
    exit 1
  fi
  missing=()
  for f in "${needs[@]}"; do [ -e "$prefix/$f" ] || missing+=("$f"); done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== $lib built without ${missing[*]}; its log ($log):" >&2
    tail -n 80 "$log" >&2
    exit 1
  fi
  printf '%s\n%s\n' "$key" "$version" >"$stamp"
  echo "  $lib $version: built in $(($(date +%s) - start))s"
done
