#!/usr/bin/env bash
# Many stations: 32 stations reading 4 MiB each at once against one station
# reading alone, interleaved in every round.
#   records/s of all 32 together / records/s of one   target >= 3
#   slowest station's time / fastest station's time   target <= 1.5
#
#   bash bench/stations.sh    (environment: STATIONS=32 SIZE_MB=4 ROUNDS=3
#                              BUILD_DIR=build-bench)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

stations=${STATIONS:-32}
size_mb=${SIZE_MB:-4}
rounds=${ROUNDS:-3}
block_data=248

bench_build bench_server lodex-node
bench_workdir stations
work=$bench_work

mkdir -p "$work/share" "$work/local"
head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$work/share/SOURCE.BIN"
for s in $(seq "$stations"); do ln "$work/share/SOURCE.BIN" "$work/share/S$s.BIN"; done
records=$(((size_mb * 1024 * 1024) / block_data + 1))

start_server stations -- "/ED=$work/share"
mapfile -t ports < <(free_udp_ports "$stations")

# get STATION: the seconds of its transfer; the copy must arrive whole.
get() {
  local seconds
  seconds=$(node_seconds --port "$server_port" --station "$1" --local-port "${ports[$1 - 1]}" \
    get "/ED/S$1.BIN" "$work/local/S$1.BIN")
  cmp -s "$work/share/SOURCE.BIN" "$work/local/S$1.BIN" || { echo "station $1: copy differs" >&2; return 1; }
  rm -f "$work/local/S$1.BIN"
  echo "$seconds"
}

: >"$work/rounds"
for round in $(seq "$rounds"); do
  one=$(get 1)
  start=$(now_ns)
  pids=()
  for s in $(seq "$stations"); do
    get "$s" >"$work/t$s" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  wall=$(awk -v d=$(($(now_ns) - start)) 'BEGIN { printf "%.6f", d / 1e9 }')
  cat "$work"/t* | awk -v one="$one" -v wall="$wall" -v n="$stations" -v r="$records" -v round="$round" '
    NR == 1 || $1 < lo { lo = $1 } NR == 1 || $1 > hi { hi = $1 }
    END {
      single = r / one; all = n * r / wall
      printf "round %d: one station %.0f records/s | %d at once %.0f records/s (%.2f x) | fastest %.2f s slowest %.2f s (%.2f x)\n",
             round, single, n, all, all / single, lo, hi, hi / lo > "/dev/stderr"
      print all / single, hi / lo
    }' >>"$work/rounds"
done

gain=$(awk '{ print $1 }' "$work/rounds" | median)
spread=$(awk '{ print $2 }' "$work/rounds" | median)
printf '\nmedians of %d rounds: %d stations at once move %s x the records/s of one; slowest / fastest %s\n' \
  "$rounds" "$stations" "$gain" "$spread"
result "$stations stations / one station, records/s" "$gain" ">=" 3
result "slowest / fastest of $stations stations" "$spread" "<=" 1.5
