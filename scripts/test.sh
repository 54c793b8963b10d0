#!/usr/bin/env bash
# Builds WinLodex and runs the whole test suite: a plain build, then the same
# suite under AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded
# tests under ThreadSanitizer, then each fuzz target for a minute. Installs
# missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --timeout 600
}

echo "== plain build =="
run_suite build
echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DLODEX_SANITIZE=address,undefined -DLODEX_BUILD_BENCH=OFF
echo "== ThreadSanitizer (threaded tests) =="
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLODEX_SANITIZE=thread \
  -DLODEX_BUILD_BENCH=OFF -DLODEX_BUILD_APP=OFF >/dev/null
cmake --build build-tsan -j "$jobs"
ctest --test-dir build-tsan --output-on-failure --no-tests=error -j "$jobs" --timeout 600 -L threaded
echo "== fuzzing (60 s per target) =="
bash scripts/fuzz.sh 60
echo "All tests passed."
