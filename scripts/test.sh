#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, the sanitizer build,
# the fuzz corpus replay and the syntax check of the Windows bodies.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
./scripts/deps.sh
jobs=$(nproc)

echo "== build and test ($(date +%T))"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure

echo "== sanitizer build (address, undefined) and test ($(date +%T))"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQL_SANITIZE=ON -DQL_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j"$jobs" --output-on-failure -LE no-sanitizer

if [ -d fuzz ]; then
  echo "== fuzz targets: build and replay the seed corpora ($(date +%T))"
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQL_FUZZ=ON -DQL_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
  cmake --build build-fuzz -j"$jobs" --target fuzz_all
  ctest --test-dir build-fuzz -j"$jobs" --output-on-failure -L fuzz
fi

./scripts/test-windows.sh  # the mingw-w64 build of the platform layers, tested under Wine
echo "== Windows bodies: syntax check with mingw-w64 ($(date +%T))"
./scripts/check-windows.sh
echo "all tests passed"
