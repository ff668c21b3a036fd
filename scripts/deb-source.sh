# Fetches Debian source packages; sourced by the scripts that build from them.
#
#   fetch PACKAGE FOLDER   unpacks the package's source into FOLDER (emptied first) and prints
#                          the unpacked tree's path; the reasons for every fallback go to stderr.
#   newest_version PACKAGE   prints the highest version of the source package that the apt
#                            sources list (what fetch tries first), empty when they list none.
# Needs a deb-src entry (scripts/windows-libs/deb-src.sh adds one) and dpkg-source.

# The sources, by package name: a point release replaces a version and the old one is gone.
# Where the newest version's files are not to be had (a security update's tarball missing from a
# mirror), the suites' own versions are tried in turn.
fetch() {
  local pkg=$1 out=$2 suite tree tried=()
  rm -rf "$out"; mkdir -p "$out"
  local suites=("")
  mapfile -t -O 1 suites < <(apt-get indextargets --format '$(RELEASE)' 'Created-By: Sources' 2>/dev/null | sort -u)
  for suite in "${suites[@]}"; do
    local want=$pkg${suite:+/$suite}
    tried+=("$want")
    if (cd "$out" && apt-get source -qq "$want" >fetch.log 2>&1); then
      tree=$(find "$out" -mindepth 3 -maxdepth 3 -path '*/debian/changelog' -printf '%h\n' | head -1)
      tree=${tree%/debian}
      if [ -n "$tree" ]; then
        echo "$tree"
        return 0
      fi
    fi
    echo "  $pkg: ${suite:-the newest version} not to be had ($(grep -m1 '^E:' "$out/fetch.log" ||
      echo "apt-get source failed"))" >&2
    find "$out" -mindepth 1 -maxdepth 1 ! -name fetch.log -exec rm -rf {} +
  done
  # Where only Debian's own part (its diff) is missing everywhere, as pixman's has been: the
  # upstream tarball the .dsc names, checked against it, without Debian's patches.
  (cd "$out" && apt-get source -qq --download-only "$pkg" >fetch.log 2>&1) || true
  local dsc orig
  dsc=$(find "$out" -maxdepth 1 -name '*.dsc' | head -1)
  orig=$(find "$out" -maxdepth 1 -name '*.orig.tar.*' ! -name '*.asc' | head -1)
  if [ -n "$dsc" ] && [ -n "$orig" ] &&
     awk '/^Checksums-Sha256:/ { f = 1; next } /^[^ ]/ { f = 0 } f { print $1 "  " $3 }' "$dsc" |
       grep -F "  ${orig##*/}" | (cd "$out" && sha256sum -c --quiet -) >&2; then
    tar -xf "$orig" -C "$out"
    tree=$(find "$out" -mindepth 1 -maxdepth 1 -type d | head -1)
    if [ -n "$tree" ]; then
      echo "  $pkg: Debian's diff not to be had; its upstream tarball ${orig##*/} alone, unpatched" >&2
      echo "$tree"
      return 0
    fi
  fi
  echo "could not fetch the source package $pkg (tried: ${tried[*]})" >&2
  return 1
}


newest_version() {
  local v best=""
  while read -r v; do
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done < <(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p')
  echo "$best"
}
