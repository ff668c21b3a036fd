#!/usr/bin/env bash
# Syntax-checks every Windows-only source file with the mingw-w64 cross compiler, so they do not rot unseen.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
cxx=x86_64-w64-mingw32-g++-posix
inc=$(mktemp -d)
trap 'rm -rf "$inc"' EXIT
# Header-only libraries our headers use; the rest of /usr/include belongs to glibc and must stay out.
for lib in fmt nlohmann; do
  [ -d "/usr/include/$lib" ] && ln -s "/usr/include/$lib" "$inc/$lib"
done
mapfile -t files < <(git ls-files '*_windows.cpp' 2>/dev/null; find . -name '*_windows.cpp' -not -path './build*' | sed 's|^\./||')
mapfile -t files < <(printf '%s\n' "${files[@]}" | sed '/^$/d' | sort -u)
if [ ${#files[@]} -eq 0 ]; then echo "no Windows files"; exit 0; fi
for f in "${files[@]}"; do
  echo "  $f"
  "$cxx" -std=c++2b -fsyntax-only -DFMT_HEADER_ONLY -D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE -I. -I"$inc" "$f"
done
