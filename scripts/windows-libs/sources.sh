#!/usr/bin/env bash
# Says which libraries of a prefix were built from a source other than Debian's newest version
# (a fallback of scripts/deb-source.sh's fetch, or Debian's upstream tarball without its patches),
# from what scripts/windows-libs/build.sh recorded beside each library's stamp, so a release can be
# judged from a run that built nothing.
#
#   scripts/windows-libs/sources.sh PREFIX LIBRARY...
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 PREFIX LIBRARY..." >&2; exit 2; }
prefix=$1; shift
lines=()
for lib in "$@"; do
  record=$prefix/.built/$lib.source
  if [ ! -f "$record" ]; then
    lines+=("  $lib: no record of its source ($record)")
    continue
  fi
  package="" built="" newest="" patched=""
  while IFS='=' read -r k v; do
    case $k in package) package=$v ;; built) built=$v ;; newest) newest=$v ;; patched) patched=$v ;; esac
  done <"$record"
  name=$lib
  [ "$package" = "$lib" ] || name="$lib ($package)"
  what="$built"
  [ "$patched" = yes ] || what+=" without Debian's patches"
  if [ -z "$newest" ]; then
    lines+=("  $name: $what; Debian's newest version not known (no source entry for it in apt)")
  elif [ "$built" != "$newest" ]; then
    lines+=("  $name: $what, not Debian's newest $newest")
  elif [ "$patched" != yes ]; then
    lines+=("  $name: $what (Debian's newest version, but its diff was not to be had)")
  fi
done
if [ ${#lines[@]} -eq 0 ]; then
  echo "Library sources: all $# at Debian's newest version, with Debian's patches"
else
  echo "Library sources not at Debian's newest version, or without its patches (${#lines[@]} of $#):"
  printf '%s\n' "${lines[@]}"
fi
