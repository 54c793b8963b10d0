#!/usr/bin/env bash
# Case-insensitive lookups: opening a file by another letter case in a
# directory of 100,000 entries, once the directory has been seen, against
# opening it by its exact name (Google Benchmark, bench/lookup_bench.cc,
# repetitions interleaved at random).
#   case variant / exact open   target <= 2
#
#   bash bench/lookup.sh      (environment: ROUNDS=3 BUILD_DIR=build-bench)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

rounds=${ROUNDS:-3}

bench_build lookup_bench
bench_workdir lookup
"$bin/lookup_bench" --benchmark_filter='BM_OpenExactName|BM_OpenOtherCase_Seen' \
  --benchmark_repetitions="$rounds" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null >"$bench_work/out.csv"
exact=$(awk -F, '/BM_OpenExactName_median/ { print $4 }' "$bench_work/out.csv")
variant=$(awk -F, '/BM_OpenOtherCase_Seen_median/ { print $4 }' "$bench_work/out.csv")
printf 'medians of %d repetitions: exact open %.0f ns, case variant %.0f ns (processor time)\n' \
  "$rounds" "$exact" "$variant"
result "case variant / exact open, 100,000 entries" \
  "$(awk -v a="$variant" -v b="$exact" 'BEGIN { printf "%.4f", a / b }')" "<=" 2
