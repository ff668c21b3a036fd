#!/usr/bin/env bash
# Lays out the Windows package: OUTDIR/quayline/ with quayline.exe, every DLL it loads (found by
# walking the PE imports through PREFIX/bin and the mingw-w64 runtime), the fonts configuration
# fonts/fonts.conf, the libraries' licence notices and an empty lib/ for the signing tool, then
# OUTDIR/quayline-windows-x86_64.zip of that folder.
#
#   scripts/windows-package/layout.sh PREFIX EXE OUTDIR
#
# A DLL import that is neither a Windows system DLL nor found stops it, naming the DLL and who
# imports it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[ $# -eq 3 ] || { echo "usage: $0 PREFIX EXE OUTDIR" >&2; exit 2; }
prefix=$(cd "$1" && pwd)
exe=$2
out=$3
host=x86_64-w64-mingw32
objdump=$host-objdump
gcc_runtime=/usr/lib/gcc/$host/12-posix
mingw_lib=/usr/$host/lib
fail() { echo "layout: $*" >&2; exit 1; }

[ -f "$exe" ] || fail "no program at $exe"
[ -f "$here/fonts.conf" ] || fail "no fonts configuration at $here/fonts.conf (the program reads it from fonts/ beside quayline.exe)"
[ -d "$prefix/bin" ] || fail "no DLL folder $prefix/bin"
command -v "$objdump" >/dev/null && command -v "$host-strip" >/dev/null || fail "no $objdump or $host-strip (binutils-mingw-w64-x86-64)"

# Where a DLL may come from, by lower-case name: the prefix first, then the compiler's runtime
# (libstdc++, libgcc) and winpthreads. Only winpthreads is taken from mingw's lib/: the other
# DLLs there (its own zlib1.dll) are not the ones the prefix's libraries were built against.
declare -A source=()
add_source() {
  local f name
  for f in "$@"; do
    [ -f "$f" ] || continue
    name=$(basename "$f")
    name=${name,,}
    [ -n "${source[$name]:-}" ] || source[$name]=$f
  done
}
add_source "$prefix"/bin/*.dll "$gcc_runtime"/*.dll "$mingw_lib/libwinpthread-1.dll"

# A Windows system DLL: an API set, or one the mingw-w64 headers ship an import library for
# (lib<name>.a: kernel32, user32, ws2_32, msvcrt, opengl32 ...).
is_system() {
  local base=${1%.dll}
  case $1 in api-ms-win-* | ext-ms-win-*) return 0 ;; esac
  [ -f "$mingw_lib/lib$base.a" ]
}

imports() { "$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r'; }

dir=$out/quayline
rm -rf "$dir" "$out/quayline-windows-x86_64.zip"
mkdir -p "$dir/lib" "$dir/licences"
cp "$exe" "$dir/quayline.exe"

# Breadth-first over the import tables.
declare -A bundled=()
queue=("$dir/quayline.exe")
while [ ${#queue[@]} -gt 0 ]; do
  file=${queue[0]}
  queue=("${queue[@]:1}")
  mapfile -t deps < <(imports "$file")
  for dll in "${deps[@]}"; do
    name=${dll,,}
    [ -n "${bundled[$name]:-}" ] && continue
    if [ -n "${source[$name]:-}" ]; then
      bundled[$name]=${source[$name]}
      cp "${source[$name]}" "$dir/$(basename "${source[$name]}")"
      # Debian's runtime DLLs carry their debug information: libstdc++-6.dll is 23 MiB with it, 4 without.
      "$host-strip" --strip-debug "$dir/$(basename "${source[$name]}")"
      queue+=("$dir/$(basename "${source[$name]}")")
    elif ! is_system "$name"; then
      fail "$(basename "$file") imports $dll, which is neither a Windows system DLL nor in $prefix/bin or the mingw-w64 runtime"
    fi
  done
done

# The program points its fontconfig at fonts\fonts.conf beside it (unless the operator names one).
mkdir -p "$dir/fonts"
cp "$here/fonts.conf" "$dir/fonts/fonts.conf"

# Licence notices: every library of the prefix (the header-only ones are compiled in), and the
# mingw-w64 runtime's from the Debian packages that ship its DLLs.
for d in "$prefix"/share/licences/*/; do
  [ -d "$d" ] || continue
  [ -n "$(ls -A "$d")" ] || fail "no licence notices in $d"
  cp -r "$d" "$dir/licences/"
done
[ -n "$(ls -A "$dir/licences")" ] || fail "no licence notices in $prefix/share/licences"
# lwIP is compiled into the program from its Debian source package (scripts/lwip-source.sh;
# QL_LWIP_TREE names an unpacked tree instead).
lwip_tree=${QL_LWIP_TREE:-$("$here/../lwip-source.sh")} || fail "no lwIP source for its licence notices"
[ -f "$lwip_tree/COPYING" ] && [ -f "$lwip_tree/debian/copyright" ] || fail "no licence notices in $lwip_tree"
rm -rf "$dir/licences/lwip"
mkdir -p "$dir/licences/lwip"
cp "$lwip_tree/COPYING" "$dir/licences/lwip/COPYING"
cp "$lwip_tree/debian/copyright" "$dir/licences/lwip/debian-copyright"
runtime_notice() {  # runtime_notice FOLDER DLL-PATH TEXT-IT-MUST-CARRY
  local pkg copyright
  pkg=$(dpkg -S "$2" 2>/dev/null | cut -d: -f1 | head -n1)
  copyright=/usr/share/doc/$pkg/copyright
  [ -n "$pkg" ] && [ -f "$copyright" ] || fail "no Debian copyright file for $2"
  grep -qi "$3" "$copyright" || fail "$copyright does not carry \"$3\""
  mkdir -p "$dir/licences/$1"
  cp "$copyright" "$dir/licences/$1/debian-copyright"
}
declare -A runtime=()
for name in "${!bundled[@]}"; do
  case ${bundled[$name]} in
    "$gcc_runtime"/*) runtime[gcc-runtime]=${bundled[$name]} ;;
    "$mingw_lib"/*) runtime[winpthreads]=${bundled[$name]} ;;
  esac
done
[ -z "${runtime[gcc-runtime]:-}" ] || runtime_notice gcc-runtime "${runtime[gcc-runtime]}" "GCC RUNTIME LIBRARY EXCEPTION"
[ -z "${runtime[winpthreads]:-}" ] || runtime_notice winpthreads "${runtime[winpthreads]}" "winpthreads"

cat >"$dir/lib/README.txt" <<'EOF'
Put the signing tool zsign.exe in this folder (lib\zsign.exe beside quayline.exe) to re-sign
IPAs for each device before they are installed. Without it an install with signing fails with
"找不到 zsign" naming this path first, then lib\zsign.exe in the folder the program was started
in when that is another one.
EOF
sed -i 's/$/\r/' "$dir/lib/README.txt"

(cd "$out" && /usr/bin/python3 -m zipfile -c quayline-windows-x86_64.zip quayline/)

dlls=$(find "$dir" -maxdepth 1 -iname '*.dll' | wc -l)
dll_bytes=$(find "$dir" -maxdepth 1 -iname '*.dll' -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
echo "Windows package: $dir"
echo "  quayline.exe $(mib "$(stat -c %s "$dir/quayline.exe")"), $dlls DLLs $(mib "$dll_bytes"):" \
  "$(find "$dir" -maxdepth 1 -iname '*.dll' -printf '%f\n' | sort | tr '\n' ' ')"
echo "  fonts/fonts.conf, licence notices of $(ls "$dir/licences" | wc -l) libraries, lib/ for zsign.exe;" \
  "folder $(mib "$(du -sb "$dir" | cut -f1)")"
echo "  zip: $out/quayline-windows-x86_64.zip $(mib "$(stat -c %s "$out/quayline-windows-x86_64.zip")")"
