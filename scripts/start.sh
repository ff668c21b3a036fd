#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
./scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target quayline
# The log and the host's pairing identity go to the working folder: keep them out of the checkout.
program="$PWD/build/src/main/quayline"
state="${XDG_STATE_HOME:-$HOME/.local/state}/quayline"
mkdir -p "$state"
cd "$state"
exec "$program" "$@"
