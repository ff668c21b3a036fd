#!/usr/bin/env bash
# Runs quic-tls.c under Wine against a prefix's DLLs: cross-compiled against the prefix's headers
# and import libraries, started with only the prefix's bin/ on WINEPATH (and beside it the
# compiler's runtime DLLs that those DLLs load), in a throw-away Wine prefix. Fails unless it
# prints OK: a DLL missing, one that does not load, or a feature left out of the build.
#
#   scripts/windows-libs/checks/quic-tls.sh PREFIX
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
prefix="$(cd "${1:?usage: quic-tls.sh PREFIX}" && pwd)"
cc=x86_64-w64-mingw32-gcc-posix
objdump=x86_64-w64-mingw32-objdump
wine=/usr/lib/wine/wine64
tmp=$(mktemp -d /tmp/ql-quic-tls.XXXXXX)
export WINEPREFIX="$tmp/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  [ -d "$WINEPREFIX" ] && "${wine%/*}/wineserver" -k 2>/dev/null || true  # this prefix's server only
  rm -rf "$tmp"
}
trap cleanup EXIT

# Against the prefix alone, never the build machine's libraries.
mods=(gnutls libngtcp2 libngtcp2_crypto_gnutls)
flags=$(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH='' pkg-config --cflags --libs "${mods[@]}")
# shellcheck disable=SC2086
"$cc" -std=c11 -O1 -Wall -Wextra -Werror -o "$tmp/quic-tls.exe" "$here/quic-tls.c" $flags -lws2_32

# The compiler's runtime DLLs (winpthreads, libgcc) that the program and the prefix's DLLs load,
# found by walking their imports; what is in neither place is Windows' own.
declare -A seen=()
walk() {
  local dll
  while read -r dll; do
    [ -n "${seen[$dll]:-}" ] && continue
    seen[$dll]=1
    if [ -f "$prefix/bin/$dll" ]; then
      walk "$prefix/bin/$dll"
    else
      local rt
      rt=$("$cc" -print-file-name="$dll")
      if [ -f "$rt" ]; then cp "$rt" "$tmp/"; walk "$rt"; fi
    fi
  done < <("$objdump" -p "$1" | sed -n 's/^\s*DLL Name: //p')
}
walk "$tmp/quic-tls.exe"

"$wine" wineboot --init >"$tmp/wineboot.log" 2>&1 || { cat "$tmp/wineboot.log" >&2; exit 1; }
"${wine%/*}/wineserver" -w
bin="Z:${prefix//\//\\}\\bin"
set +e
# Wine names a DLL that is missing or does not load.
out=$(cd "$tmp" && WINEPATH="$bin" WINEDEBUG=-all,err+module "$wine" "$tmp/quic-tls.exe" 2>&1)
rc=$?
set -e
echo "$out"
if [ $rc -ne 0 ] || [ "$(printf '%s\n' "$out" | tail -n 1 | tr -d '\r')" != OK ]; then
  echo "quic-tls check against $prefix failed (exit code $rc)" >&2
  exit 1
fi
