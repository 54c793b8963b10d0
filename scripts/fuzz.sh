#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer +
# UndefinedBehaviorSanitizer) in build-fuzz and runs each for SECONDS
# (default 60) on a copy of its seed corpus, so the repository stays as it is.
# Exits non-zero on any finding (crash, leak, time-out, broken invariant);
# the input that found it is kept under build-fuzz/findings/<target>/.
#
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/deps.sh

build=build-fuzz  # the fuzz preset's binary directory
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
summary=()

# run_target NAME MAX_LEN
run_target() {
  local name=$1 max_len=$2
  local corpus="$build/fuzz-corpus/$name" findings="$build/findings/$name"
  local log="$build/fuzz-$name.log"
  rm -rf "$corpus"
  mkdir -p "$corpus" "$findings"
  cp fuzz/corpus/"$name"/* "$corpus"/
  echo "== ${name}_fuzzer for ${seconds}s =="
  local rc=0
  "$build/bin/${name}_fuzzer" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=2048 -dict="fuzz/$name.dict" -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" \
    >"$log" 2>&1 || rc=$?
  local done_line execs rate
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 | sed -E 's/^#[0-9]+[[:space:]]+DONE[[:space:]]+//' || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ "$rc" -ne 0 ]; then
    echo "FINDING in ${name}_fuzzer (exit $rc); input kept in $findings/"
    grep -E 'ERROR|invariant broken|SUMMARY|Test unit written' "$log" | head -20 || true
    echo "(full output in $log)"
    status=1
    summary+=("${name}_fuzzer: FAILED (exit $rc)")
  else
    summary+=("${name}_fuzzer: ${seconds}s, ${execs:-?} execs (${rate:-?}/s), ${done_line:-no DONE line}")
  fi
}

run_target frame 4096
run_target engine $((256 * 16))

echo "== fuzzing figures =="
printf '%s\n' "${summary[@]}"
exit "$status"
