#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build with the tests that need
# it and one quick run of each benchmark, the address/undefined sanitizer build with every test, the
# thread sanitizer build of the tests labelled tsan, the fuzz corpus replay, the Windows build and
# the syntax check of the Windows bodies.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
./scripts/deps.sh
jobs=$(nproc)
# ccache when the machine has it (a fresh one has not; nothing needs it).
cache=()
if command -v ccache >/dev/null; then
  cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Most tests wait on a simulator, a peer or a deadline rather than on the processor: on a small
# machine run at least four at once.
tjobs=$(( jobs < 4 ? 4 : jobs ))
# Line tables only (-g1): stack traces keep file and line; full debug information costs a third
# more compile time and nothing here reads it.
g1=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
    -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
# Each library compiled as a few unity units: the templates its files share are compiled once per
# unit, and every build's libraries take well under half the time.
unity=(-DQL_UNITY=ON)
stage=""
stage_start=$SECONDS
stage() {
  [ -n "$stage" ] && echo "-- $stage: $((SECONDS - stage_start)) s"
  stage="$1"
  stage_start=$SECONDS
  [ -n "$stage" ] && echo "== $stage ($(date +%T))"
  return 0
}

# The GoogleTest binaries are built and run once, in the sanitizer build below: building and running
# them here as well took about eight minutes on two cores. This build keeps the program, the
# benchmarks, the window end to end and the tests that only it can run (valgrind, the package
# layout, the simulator's own tests).
stage "build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQL_TEST_BINARIES=OFF "${g1[@]}" "${unity[@]}" "${cache[@]}" >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$tjobs" --output-on-failure -LE bench

# Each benchmark once with a minimal time: it must run through, its figures are not judged.
stage "benchmarks, one quick run each"
ctest --test-dir build --output-on-failure -L bench

stage "sanitizer build (address, undefined) and test"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQL_SANITIZE=ON -DQL_BENCH=OFF \
  "${g1[@]}" "${unity[@]}" "${cache[@]}" >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j"$tjobs" --output-on-failure

# Only the test binaries labelled tsan (cmake/quayline.cmake says how) and what they link.
stage "thread sanitizer build and the tests labelled tsan"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQL_TSAN=ON -DQL_BENCH=OFF \
  "${g1[@]}" "${unity[@]}" "${cache[@]}" >/dev/null
cmake --build build-tsan -j"$jobs" --target tsan_tests
# The race detector needs a fixed address layout where the kernel randomises mmap widely.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp" \
  "${norandom[@]}" ctest --test-dir build-tsan -j"$tjobs" --output-on-failure -L tsan

if [ -d fuzz ]; then
  stage "fuzz targets: build and replay the seed corpora"
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQL_FUZZ=ON -DQL_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 "${g1[@]}" "${unity[@]}" "${cache[@]}" >/dev/null
  cmake --build build-fuzz -j"$jobs" --target fuzz_all
  ctest --test-dir build-fuzz -j"$jobs" --output-on-failure -L fuzz
fi

stage "Windows build and tests under Wine"
./scripts/test-windows.sh  # the mingw-w64 build of the platform layers, tested under Wine
stage "Windows bodies: syntax check with mingw-w64"
./scripts/check-windows.sh
stage ""
echo "all tests passed in $SECONDS s"
