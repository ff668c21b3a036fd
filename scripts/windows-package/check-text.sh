#!/usr/bin/env bash
# The window's text stack of the Windows package under Wine: text-check.c built against the
# package's prefix lays out "激活 Activate" with pangocairo over fontconfig and writes a PNG,
# with the package's fonts.conf beside it, in a throw-away Wine prefix.
#
#   scripts/windows-package/check-text.sh PREFIX OUT.png [FONT_DIR...]
#
# Wine's C:\windows\Fonts holds no fonts with Chinese in them: each FONT_DIR (a Linux folder, for
# example /usr/share/fonts/truetype) is added to the copy of fonts.conf used here as one more <dir>.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[ $# -ge 2 ] || { echo "usage: $0 PREFIX OUT.png [FONT_DIR...]" >&2; exit 2; }
prefix=$(cd "$1" && pwd); out=$(realpath -m "$2"); shift 2
wine=/usr/lib/wine/wine64
host=x86_64-w64-mingw32
tmp=$(mktemp -d /tmp/ql-text-check.XXXXXX)
export WINEPREFIX="$tmp/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  "${wine%/*}/wineserver" -k 2>/dev/null || true  # this prefix's server only
  rm -rf "$tmp"
}
trap cleanup EXIT

# The program and, in the folder "fonts" beside it, the configuration.
mkdir -p "$tmp/run/fonts"
PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH= \
  $host-gcc-posix -O1 -Wall -Wextra -Werror -o "$tmp/run/text-check.exe" "$here/text-check.c" \
  $(PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH= pkg-config --cflags --libs pangocairo pangofc fontconfig cairo)
extra=""
for d in "$@"; do extra+="  <dir>Z:$(realpath "$d")</dir>\n"; done
sed "s|^  <cachedir>|${extra}  <cachedir>|" "$here/fonts.conf" >"$tmp/run/fonts/fonts.conf"
[ $# -eq 0 ] || grep -q '<dir>Z:' "$tmp/run/fonts/fonts.conf"

"$wine" wineboot --init >"$tmp/wineboot.log" 2>&1 || { cat "$tmp/wineboot.log"; exit 1; }
"${wine%/*}/wineserver" -w
# The DLLs from the prefix's bin first, then the compiler's runtime (libgcc_s, libstdc++ and
# winpthread, which Cairo and Pango link); the PNG written on C:, then copied out.
runtime=$(dirname "$($host-gcc-posix -print-file-name=libgcc_s_seh-1.dll)")
winpthread=$(realpath "$(dirname "$($host-gcc-posix -print-file-name=libwinpthread-1.dll)")")
winepath=""
for d in "$prefix/bin" "$runtime" "$winpthread"; do winepath+="${winepath:+;}Z:$(echo "$d" | tr / '\\')"; done
(cd "$tmp/run" && WINEPATH=$winepath "$wine" text-check.exe 'C:\text.png' ||
  { echo "text-check failed" >&2; exit 1; })
cp "$WINEPREFIX/drive_c/text.png" "$out"
echo "text-check: $out"
# The font cache was written where the configuration says: the user's local application data.
find "$WINEPREFIX/drive_c/users" -path '*AppData/Local/fontconfig/cache/*' -name '*.cache-*' | grep -q . ||
  { echo "no font cache under the user's local application data" >&2; exit 1; }
