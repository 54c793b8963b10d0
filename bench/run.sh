#!/usr/bin/env bash
# Runs every benchmark and prints one table: what was measured, the figure
# (the median of interleaved rounds), the target and the verdict. Each
# benchmark's own output goes to bench-logs/<name>.log beside the table.
#
#   bash bench/run.sh         (environment: ROUNDS=3 IDLE_SECONDS=60
#                              BUILD_DIR=build-bench LOG_DIR=bench-logs)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

log_dir=${LOG_DIR:-$bench_root/bench-logs}
mkdir -p "$log_dir"

bench_build bench_server lodex-node pingpong listing_build lookup_bench winlodexd link_memory \
  plant_load
export BENCH_SKIP_DEPS=1

results=()
# "script:argument" runs bench/script.sh with that argument (the plant's
# stations), its log named after both.
for run in transfer record_cost listing stations plant:1 plant:32 plant:128 plant:255 lookup \
  daemon_idle link_memory; do
  script=${run%%:*}
  argument=${run#"$script"}
  argument=${argument#:}
  name=$script${argument:+_$argument}
  echo "running $name ..." >&2
  start=$(now_ns)
  status=0
  bash "$bench_root/bench/$script.sh" ${argument:+"$argument"} >"$log_dir/$name.log" 2>&1 ||
    status=$?
  seconds=$((($(now_ns) - start) / 1000000000))
  echo "  $name took $seconds s (exit status $status)" >&2
  if [ "$status" -ne 0 ]; then
    results+=("RESULT $name|failed|-|see $log_dir/$name.log")
    continue
  fi
  mapfile -t lines < <(grep '^RESULT ' "$log_dir/$name.log")
  results+=("${lines[@]}")
done

printf '\n| %-44s | %-9s | %-7s | %-7s |\n' "measured (median ratio)" "figure" "target" "verdict"
printf '|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..46})" "$(printf -- '-%.0s' {1..11})" \
  "$(printf -- '-%.0s' {1..9})" "$(printf -- '-%.0s' {1..9})"
for line in "${results[@]}"; do
  IFS='|' read -r name figure target verdict <<<"${line#RESULT }"
  printf '| %-44s | %-9s | %-7s | %-7s |\n' "$name" "$figure" "$target" "$verdict"
done
