#!/usr/bin/env bash
# Runs the randomized fault schedule of the link (tests/integration/
# chaos_test.cc) against a real server for MINUTES (default 10), a fresh seed
# each run, and prints every run and then the totals: runs, transfers,
# violations. A run that breaks a promise stops it and prints its seed;
# LODEX_CHAOS_SEED=<seed> build/bin/integration_tests --gtest_filter='Chaos.*'
# replays that schedule.
#
#   bash scripts/chaos.sh [MINUTES]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
case "$minutes" in
  '' | *[!0-9]*) echo "usage: scripts/chaos.sh [MINUTES]" >&2; exit 2 ;;
esac
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target integration_tests
status=0
LODEX_CHAOS_SECONDS=$((minutes * 60)) LODEX_CHAOS_VERBOSE=${LODEX_CHAOS_VERBOSE:-} \
  build/bin/integration_tests --gtest_filter='Chaos.*' --gtest_brief=1 >chaos.log 2>&1 || status=$?
grep -E '^\[ chaos|Failure|Which is|violations|before the server|which this node' chaos.log || true
if [ "$status" -ne 0 ]; then
  echo "chaos: a promise was broken; the whole output is in chaos.log" >&2
fi
exit "$status"
