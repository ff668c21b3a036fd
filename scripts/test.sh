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

# The Windows build and the syntax check of the Windows bodies need nothing from the Linux stages:
# they run beside them at the lowest priority, on the processor time that the Linux builds leave
# and their tests, which mostly wait on a peer, do not take (about two minutes of a run on two
# cores). They start once the configure above has fetched the lwIP source and added the source
# entry they fetch with too. Their output and their result come at the Windows stages below,
# where the tests under Wine then run with nothing beside them.
side=$(mktemp -d)
windows_side() {
  local rc
  date +%s >"$side/start"
  nice -n 19 ./scripts/test-windows.sh --build-only >"$side/windows.log" 2>&1 && rc=0 || rc=$?
  echo "$rc" >"$side/windows.rc"
  nice -n 19 ./scripts/check-windows.sh >"$side/check.log" 2>&1 && rc=0 || rc=$?
  echo "$rc" >"$side/check.rc"
  date +%s >"$side/end"
}
# A process group of its own, so that a stage failing ends it, compilers and all.
set -m
windows_side &
side_pid=$!
set +m
trap 'kill -- -"$side_pid" 2>/dev/null || true; rm -rf "$side"' EXIT
# side_result NAME: its log, and whether it passed.
side_result() {
  cat "$side/$1.log"
  [ "$(cat "$side/$1.rc")" = 0 ]
}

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

stage "Windows build (mingw-w64) and syntax check, beside the stages above: what is left of them"
wait "$side_pid" || true
echo "they ran for $(($(cat "$side/end") - $(cat "$side/start"))) s"
side_result windows
stage "Windows tests under Wine"
./scripts/test-windows.sh  # the mingw-w64 build of the platform layers (built already), tested under Wine
stage "Windows bodies: syntax check with mingw-w64 (run beside the stages above)"
side_result check
stage ""
echo "all tests passed in $SECONDS s"
