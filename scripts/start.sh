#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
#
#   scripts/start.sh [-DNAME=VALUE ...]
#
# The options go to CMake, for the maker's contact data (README.md); build/ keeps them for later
# runs.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
options=()
for arg in "$@"; do
  [[ $arg == -D?*=* ]] || { echo "usage: $0 [-DNAME=VALUE ...]" >&2; exit 2; }
  options+=("$arg")
done
./scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
cmake --build build -j"$(nproc)" --target quayline
# The log and the host's pairing identity go to the working folder: keep them out of the checkout.
program="$PWD/build/src/main/quayline"
state="${XDG_STATE_HOME:-$HOME/.local/state}/quayline"
mkdir -p "$state"
cd "$state"
exec "$program"
