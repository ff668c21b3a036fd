#!/usr/bin/env bash
# The Windows package: every library the program links, cross-built for x86_64-w64-mingw32 from
# Debian's source packages as shared DLLs (scripts/windows-libs, one rule file per library), with
# their import libraries, headers, .pc files and licence notices, into build-windows-package/prefix;
# then quayline.exe on them (scripts/windows-package/program.sh), the package folder
# build-windows-package/quayline and its zip (layout.sh), and the packaged program's check under
# Wine against the device simulator (check.sh). The prefix is reused: a library is built again only
# when it is missing or its rule changed. Its static sibling build-windows-libs is CI's.
#
#   scripts/package-windows.sh [-DNAME=VALUE ...]
#
# The options go to CMake when the program is configured, for the maker's contact data (README.md);
# the program's build folder keeps them for later runs.
#
# QL_WINDOWS_PACKAGE   the folder of sources, logs and the prefix (default: build-windows-package)
# JOBS                 parallel compile jobs per library (default: the number of cores)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
for arg in "$@"; do
  [[ $arg == -D?*=* ]] || { echo "usage: $0 [-DNAME=VALUE ...]" >&2; exit 2; }
done
./scripts/deps.sh scripts/windows-libs/packages.txt
dir=${QL_WINDOWS_PACKAGE:-$PWD/build-windows-package}
# In dependency order: a library comes after those it builds on (nettle after gmp for hogweed,
# ngtcp2 after GnuTLS for its crypto library). ngtcp2's rule ends with a run under Wine of the
# whole GMP-to-ngtcp2 chain (scripts/windows-libs/checks/quic-tls.sh), which is also run here
# below. The window's stack: fontconfig after expat and FreeType, GLib after libintl, Cairo after
# fontconfig and pixman, Pango after all of them.
libs=(zlib lz4 expat fmt libzip openssl curl libpng freetype pixman libffi pcre2 fribidi glfw
      fontconfig libintl glib harfbuzz cairo pango
      nlohmann-json cpp-httplib gmp nettle libtasn1 gnutls ngtcp2)
start=$(date +%s)
echo "== Windows package libraries into $dir/prefix ($(date +%T))"
QL_WINDOWS_LIBS=$dir QL_WINDOWS_LINK=shared ./scripts/windows-libs/build.sh "${libs[@]}"
# Every library's licence notices are in the prefix, for the package.
for lib in "${libs[@]}"; do
  [ -n "$(ls -A "$dir/prefix/share/licences/$lib" 2>/dev/null)" ] ||
    { echo "no licence notices for $lib in $dir/prefix/share/licences" >&2; exit 1; }
done
# The window's text stack as the package has it: Chinese and Latin text laid out by Pango with a
# font fontconfig found through the package's fonts.conf, drawn by Cairo into a PNG, under Wine
# (whose Windows fonts folder has no such fonts: Debian's are added to the check's copy).
./scripts/windows-package/check-text.sh "$dir/prefix" "$dir/text-check.png" \
  /usr/share/fonts/truetype/wqy /usr/share/fonts/truetype/dejavu
# The QUIC client's TLS under Wine, on the DLLs as they are now (not only when ngtcp2 was built).
./scripts/windows-libs/checks/quic-tls.sh "$dir/prefix"
libs_end=$(date +%s)
echo "Windows package libraries: ${#libs[@]} in $dir/prefix, $((libs_end - start))s"

# The program on those DLLs, the package folder and its zip, and the packaged program under Wine
# against the device simulator.
exe=$(./scripts/windows-package/program.sh "$dir/prefix" "$dir/program" "$@")
./scripts/windows-package/layout.sh "$dir/prefix" "$exe" "$dir"
./scripts/windows-package/check.sh "$dir/quayline" "$dir"
# What a release is built from: every library whose source is not Debian's newest version.
./scripts/windows-libs/sources.sh "$dir/prefix" "${libs[@]}"
echo "Windows package: $dir/quayline and $dir/quayline-windows-x86_64.zip, checked under Wine;" \
  "libraries $((libs_end - start))s, all $(($(date +%s) - start))s"
