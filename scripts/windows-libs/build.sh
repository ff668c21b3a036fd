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

# Configure (autoconf), build and install a library: configure_build [--option...]
configure_build() {
  local kind=(--enable-shared --disable-static)
  [ "$link" = static ] && kind=(--disable-shared --enable-static)
  ./configure --host=$host --build="$(gcc -dumpmachine)" --prefix="$prefix" "${kind[@]}" "$@"
  make -j"$jobs"
  make install
}
# Configure (meson), build and install a library: meson_build SOURCE_DIR [-Doption...]
# (pkgconfig is the pkg-config entry's name before meson 1.3, pkg-config after.)
meson_build() {
  local src=$1; shift
  local kind=shared
  [ "$link" = static ] && kind=static
  cat >_cross.ini <<EOC
[binaries]
c = '$CC'
cpp = '$CXX'
ar = '$AR'
strip = '$host-strip'
windres = '$RC'
pkg-config = 'pkg-config'
pkgconfig = 'pkg-config'
[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOC
  meson setup _build "$src" --cross-file _cross.ini --prefix="$prefix" --libdir=lib --buildtype=release \
    --default-library=$kind --wrap-mode=nodownload "$@"
  meson compile -C _build -j "$jobs"
  meson install -C _build
}
# Earlier libraries are found in the prefix alone, never the build machine's.
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig:$prefix/share/pkgconfig PKG_CONFIG_PATH=
export CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib"

# fetch PACKAGE FOLDER: the Debian source tree of a package (scripts/deb-source.sh).
# shellcheck source=../deb-source.sh
source "$root/scripts/deb-source.sh"

# Loads a rule file: source_package, needs, deps and build().
load() {
  unset -f build
  source_package="" needs=() deps=()
  # shellcheck source=/dev/null
  source "$here/$1.sh"
}
# The rule, the link kind and the stamps of what it builds on decide whether the prefix's copy holds.
key_of() {
  load "$1"
  { cat "$here/$1.sh"; echo "$link"; for d in "${deps[@]}"; do sed -n 1p "$prefix/.built/$d" 2>/dev/null; done; } |
    sha256sum | cut -c1-16
}
missing_of() {
  local f
  for f in "${needs[@]}"; do [ -e "$prefix/$f" ] || echo "$f"; done
}

# The licence notices of a library go with its DLLs (several are LGPL): Debian's copyright file,
# and the upstream licence files of the source tree's top level.
licences() {
  local lib=$1 tree=$2 out=$prefix/share/licences/$1 f
  rm -rf "$out"; mkdir -p "$out"
  [ -f "$tree/debian/copyright" ] && cp "$tree/debian/copyright" "$out/debian-copyright"
  for f in "$tree"/{COPYING,LICENSE,LICENCE,COPYRIGHT,NOTICE}*; do
    [ -f "$f" ] && cp "$f" "$out/"
  done
  [ -n "$(ls -A "$out")" ]
}

# What a library was built from, beside its stamp (.built/LIB.source), for the summary of
# scripts/windows-libs/sources.sh; a reused library is not fetched again, so this is all that
# tells a fallback apart later. source_record LIB VERSION PATCHED(yes|no)
source_record() {
  printf 'package=%s\nbuilt=%s\nnewest=%s\npatched=%s\n' "$source_package" "$2" \
    "$(newest_version "$source_package")" "$3" >"$prefix/.built/$1.source.new"
  mv "$prefix/.built/$1.source.new" "$prefix/.built/$1.source"
}

# Fetches, builds and checks one library (in a job of its own).
build_one() {
  local lib=$1 start tree version log missing
  load "$lib"
  start=$(date +%s)
  tree=$(fetch "$source_package" "$dir/src/$lib")
  local built patched=yes
  if [ -f "$tree/debian/changelog" ]; then
    built=$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Version)
    version=$built
  else
    built=$(sed -n 's/^Version: //p' "$dir/src/$lib"/*.dsc)
    patched=no
    version="$built (upstream only)"
  fi
  echo "  $lib: source package $source_package $version"
  log=$dir/logs/$lib.log
  # The rule runs with errexit in force: run in an if, its commands' failures would be ignored.
  # `times` gives the CPU time of the build's processes (user and system).
  local cpu rc
  set +e
  (set -e; cd "$tree"; set -x; build; set +x; times >"$dir/logs/$lib.time") >"$log" 2>&1
  rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    echo "== $lib failed to build; its log ($log):" >&2
    tail -n 80 "$log" >&2
    return 1
  fi
  cpu=$(awk '{ for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); s += t[1] * 60 + t[2] } } END { printf "%.0f", s }' "$dir/logs/$lib.time")
  missing=$(missing_of | tr '\n' ' ')
  if [ -n "$missing" ]; then
    echo "== $lib built without $missing; its log ($log):" >&2
    tail -n 80 "$log" >&2
    return 1
  fi
  licences "$lib" "$tree" || { echo "== $lib: no licence notice found in $tree" >&2; return 1; }
  printf '%s\n%s\n' "$(key_of "$lib")" "$version" >"$prefix/.built/$lib"
  source_record "$lib" "$built" "$patched"
  echo "  $lib $version: built in $(($(date +%s) - start))s, ${cpu}s of CPU"
}

# The libraries run side by side (their configure steps are serial); one waits only for those it
# builds on. A library whose rule or dependency changed is built again, and so is what stands on it.
declare -A pid=()
todo=()
for lib in "${libs[@]}"; do
  [ -f "$here/$lib.sh" ] || { echo "no rule file $here/$lib.sh" >&2; exit 2; }
  load "$lib"
  stamp=$prefix/.built/$lib
  rebuilt_dep=0
  for d in "${deps[@]}"; do [[ " ${todo[*]} " == *" $d "* ]] && rebuilt_dep=1; done
  if [ $rebuilt_dep -eq 0 ] && [ -z "$(missing_of)" ] && [ -f "$stamp" ] && [ "$(sed -n 1p "$stamp")" = "$(key_of "$lib")" ]; then
    echo "  $lib $(sed -n 2p "$stamp"): in the prefix"
    # Built before its source was recorded: the stamp has the version, apt the newest one.
    if [ ! -f "$stamp.source" ]; then
      version=$(sed -n 2p "$stamp")
      if [[ $version == *" (upstream only)" ]]; then
        source_record "$lib" "${version% (upstream only)}" no
      else
        source_record "$lib" "$version" yes
      fi
    fi
    continue
  fi
  rm -f "$stamp" "$stamp.source"
  todo+=("$lib")
done
[ ${#todo[@]} -gt 0 ] || exit 0
"$here/deb-src.sh"
failed=0
for lib in "${todo[@]}"; do
  load "$lib"
  for d in "${deps[@]}"; do
    if [ -n "${pid[$d]:-}" ]; then wait "${pid[$d]}" || failed=1; unset "pid[$d]"; fi
  done
  [ $failed -eq 0 ] || break
  build_one "$lib" &
  pid[$lib]=$!
done
for p in "${pid[@]}"; do wait "$p" || failed=1; done
exit $failed
