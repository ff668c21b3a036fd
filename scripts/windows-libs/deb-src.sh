#!/usr/bin/env bash
# Makes `apt-get source` work: adds a deb-src entry with the URIs, suites and components of the
# machine's own deb entries (deb822 files and one-line sources.list alike), and runs apt-get update
# only when it added one. A machine that has deb-src entries already is left as it is.
# QL_APT_ETC names another apt folder (the tests use a temporary one); apt-get is then pointed at it.
set -euo pipefail
etc=${QL_APT_ETC:-/etc/apt}
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
apt=($SUDO apt-get)
[ -n "${QL_APT_ETC:-}" ] && apt+=(-o "Dir::Etc=$etc")
list=$etc/sources.list.d/quayline-deb-src.sources
shopt -s nullglob
sources=("$etc"/sources.list.d/*.sources)
lists=("$etc"/sources.list "$etc"/sources.list.d/*.list)
if grep -qsE '^[[:space:]]*Types:.*deb-src' "${sources[@]}" /dev/null ||
   grep -qsE '^[[:space:]]*deb-src[[:space:]]' "${lists[@]}" /dev/null; then
  exit 0
fi
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
# deb822: every stanza whose Types has deb, copied with Types: deb-src (comments dropped).
for f in "${sources[@]}"; do
  [ "$f" = "$list" ] && continue
  awk 'function flush() { if (deb && !off && body != "") printf "%s\n", body; body = ""; deb = 0; off = 0 }
       /^[[:space:]]*#/ { next }
       /^[[:space:]]*$/ { flush(); next }
       /^Types:/ { if ($0 ~ /[[:space:]]deb([[:space:]]|$)/) deb = 1; body = body "Types: deb-src\n"; next }
       /^Enabled:[[:space:]]*no/ { off = 1 }
       { body = body $0 "\n" }
       END { flush() }' "$f" >>"$tmp"
done
# One-line form: "deb [options] URI suite components" becomes the same line with deb-src.
for f in "${lists[@]}"; do
  [ -f "$f" ] || continue
  sed -n -E 's/^[[:space:]]*deb([[:space:]]+)/deb-src\1/p' "$f" | while read -r line; do
    opts="" rest=$line
    rest=${rest#deb-src }
    if [[ $rest == \[* ]]; then opts="${rest%%]*}]"; rest=${rest#*] }; fi
    read -r uri suite comps <<<"$rest"
    printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n' "$uri" "$suite" "$comps"
    if [[ $opts == *signed-by=* ]]; then
      key=${opts#*signed-by=}; key=${key%%[] ]*}
      printf 'Signed-By: %s\n' "$key"
    fi
    echo
  done >>"$tmp"
done
if ! grep -q '^URIs:' "$tmp"; then
  echo "deb-src: no deb entry in the apt sources to copy" >&2
  exit 1
fi
echo "adding $list (the deb entries' URIs and suites as deb-src) and running apt-get update"
$SUDO install -m 644 "$tmp" "$list"
if ! "${apt[@]}" update -qq; then
  $SUDO rm -f "$list"
  echo "deb-src: apt-get update failed; $list removed again" >&2
  exit 1
fi
