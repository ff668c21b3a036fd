#!/usr/bin/env bash
# The packaged program's check: the package folder's quayline.exe under Wine and Xvfb against the
# device simulator on 127.0.0.1:27015 (the program's default daemon address on Windows), driven
# with xdotool through a refresh and a single install, in Chinese and in English
# (scripts/windows-package/check.py says what is checked).
#
#   scripts/windows-package/check.sh PACKAGE_DIR [SHOT_DIR]
#
# SHOT_DIR (default: PACKAGE_DIR's parent) gets the screenshots windows-*.png. The buttons'
# places come from the window's layout code through tests/src/main/layout_probe, a Linux program:
# QL_LAYOUT_PROBE names a built one; otherwise it is built in the start and test commands' build
# folder when there is one, or else into QL_PROBE_BUILD (default: build-windows-package/layout-probe),
# unoptimised and without debug information (it only measures; about 19 CPU-minutes from scratch).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 PACKAGE_DIR [SHOT_DIR]" >&2; exit 2; }
package=$(cd "$1" && pwd)
shots=${2:-$(dirname "$package")}
[ -f "$package/quayline.exe" ] || { echo "check: no quayline.exe in $package" >&2; exit 1; }
"$root/scripts/deps.sh"  # Wine, Xvfb, xdotool, ImageMagick, the CJK font

probe=${QL_LAYOUT_PROBE:-}
if [ -z "$probe" ] && [ -f "$root/build/build.ninja" ]; then
  # The start and test commands' build, as it is configured: it has the probe's libraries already.
  echo "== layout probe (Linux) in $root/build"
  cmake --build "$root/build" -j"${JOBS:-$(nproc)}" --target layout_probe >/dev/null
  probe=$root/build/tests/src/main/layout_probe
elif [ -z "$probe" ]; then
  build=${QL_PROBE_BUILD:-$root/build-windows-package/layout-probe}
  echo "== layout probe (Linux) in $build"
  mkdir -p "$(dirname "$build")"
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$root" -B "$build" -G Ninja -DQL_BENCH=OFF "${launcher[@]}" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 >"$build.log" 2>&1 ||
    { cat "$build.log" >&2; exit 1; }
  cmake --build "$build" -j"${JOBS:-$(nproc)}" --target layout_probe >>"$build.log" 2>&1 ||
    { tail -n 60 "$build.log" >&2; exit 1; }
  probe=$build/tests/src/main/layout_probe
fi
echo "== the package under Wine against the simulator ($(date +%T))"
check=(/usr/bin/python3 "$root/scripts/windows-package/check.py" "$package" "$shots" "$probe")
if [ "$(id -u)" -eq 0 ]; then
  # A network namespace of its own, where 127.0.0.1:27015 is free whatever else runs on the machine
  # (everything the check starts, the X server too, runs in it).
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "${check[@]}"
fi
exec "${check[@]}"
