#!/usr/bin/env bash
# The source of the user-space stack: Debian's lwip source package with the project's changes
# (ios/tunnel/lwip/patches/*.patch, applied in name order), unpacked once per checkout and reused
# while this script and the changes stay the same. Prints the tree's path; everything else goes
# to standard error. The build (ios/tunnel/lwip/CMakeLists.txt) runs it when it is configured.
#
#   scripts/lwip-source.sh [FOLDER]    (default: build-sources/lwip in the checkout)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out=${1:-$root/build-sources/lwip}
patches=("$root"/ios/tunnel/lwip/patches/*.patch)
[ -e "${patches[0]}" ] || patches=()
key=$({ cat "${BASH_SOURCE[0]}"; for p in "${patches[@]}"; do basename "$p"; cat "$p"; done; } | sha256sum | cut -c1-12)
mkdir -p "$out"
ready() { [ -f "$out/$key.tree" ] && [ -d "$(cat "$out/$key.tree")" ]; }
if ready; then cat "$out/$key.tree"; exit 0; fi
# Several builds of one checkout may be configured at once.
exec 9>"$out/.lock"
flock 9
if ready; then cat "$out/$key.tree"; exit 0; fi
find "$out" -mindepth 1 -maxdepth 1 ! -name .lock -exec rm -rf {} +
"$root/scripts/windows-libs/deb-src.sh" >&2
# shellcheck source=deb-source.sh
source "$root/scripts/deb-source.sh"
tree=$(fetch lwip "$out/$key")
for p in "${patches[@]}"; do
  if ! patch -d "$tree" -p1 --forward --quiet <"$p" >&2; then
    echo "lwIP: $(basename "$p") does not apply to $(basename "$tree")" >&2
    exit 1
  fi
done
echo "lwIP: $(basename "$tree") with ${#patches[@]} change(s) of ours in $tree" >&2
echo "$tree" >"$out/$key.tree"
echo "$tree"
