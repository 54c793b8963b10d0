#!/usr/bin/env bash
# Builds WinLodex and runs the whole test suite: a plain build, then the
# installed package under a real systemd booted in namespaces (as root), then
# the suite under AddressSanitizer + UndefinedBehaviorSanitizer, then the
# threaded tests under ThreadSanitizer, then each fuzz target for a minute.
# Installs missing Debian packages first. The configurations are the presets
# of CMakePresets.json.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)

run_suite() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
}

echo "== plain build =="
run_suite default
echo "== the package under systemd (PID 1 in namespaces) =="
ctest --preset system
echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
run_suite asan
echo "== ThreadSanitizer (threaded tests) =="
run_suite tsan
echo "== fuzzing (60 s per target) =="
bash scripts/fuzz.sh 60
echo "All tests passed."
