#!/usr/bin/env bash
# Plant benchmark: STATIONS stations (1 to 255) at once, each reading one
# file and writing another through the server as a node does, all driven by
# one process over non-blocking sockets (plant_load); and, in the same run
# and the same style, 2 x STATIONS bare UDP ping-pong pairs against an echo
# server (a station keeps two exchanges in flight: its own DATA and the
# server's). Interleaved in every round: the ping-pong, then the plant.
#   records/s of the server / round trips/s of the echo   target >= 0.8
#   slowest station's time / fastest station's time      target <= 1.5
#   the server's peak resident memory, MB                 target <= 64
# Every file read is checked block by block as it arrives, every file
# written is compared with its content; a difference fails the run.
#
# The last line: stations=N aggregate_ratio=R slowest_fastest=S rss_mb=M
#
#   bash bench/plant.sh [STATIONS]   (environment: ROUNDS=3 PLANT_MB=16
#                                     PINGPONG_MS=2000 BUILD_DIR=build-bench)
# PLANT_MB is what every round moves each way, shared among the stations
# (at least 32 KiB a file).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

stations=${1:-${STATIONS:-255}}
rounds=${ROUNDS:-3}
plant_mb=${PLANT_MB:-16}
pingpong_ms=${PINGPONG_MS:-2000}
if [ "$stations" -lt 1 ] || [ "$stations" -gt 255 ]; then
  echo "plant.sh: STATIONS must be 1 to 255" >&2
  exit 2
fi
bytes=$((plant_mb * 1024 * 1024 / stations))
if [ "$bytes" -lt 32768 ]; then bytes=32768; fi

bench_build bench_server plant_load pingpong
bench_workdir plant
work=$bench_work
mkdir -p "$work/share"

start_server plant -- "/ED=$work/share"
"$bin/pingpong" --serve >"$work/echo.out" &
echo_pid=$!
bench_servers+=("$echo_pid")
echo_port=
for _ in $(seq 100); do
  echo_port=$(awk '/^port /{print $2}' "$work/echo.out" 2>/dev/null)
  [ -n "$echo_port" ] && break
  sleep 0.1
done
[ -n "$echo_port" ] || { echo "plant.sh: the echo server did not start" >&2; exit 1; }

"$bin/plant_load" --prepare --share "$work/share" --stations "$stations" --bytes "$bytes"

# Processor time of a process so far, in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

echo "$stations stations, $bytes bytes read and as many written by each; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$work/rounds"
for round in $(seq "$rounds"); do
  server_before=$(ticks "$server_pid")
  echo_before=$(ticks "$echo_pid")
  "$bin/plant_load" --server "$server_port" --echo "$echo_port" --share "$work/share" \
    --stations "$stations" --bytes "$bytes" --pingpong-ms "$pingpong_ms" >"$work/round.out"
  server_ticks=$(($(ticks "$server_pid") - server_before))
  echo_ticks=$(($(ticks "$echo_pid") - echo_before))
  grep -v '^ROUND' "$work/round.out" | sed "s/^/round $round: /"
  records=$(sed -n 's/^plant: [0-9]* stations, \([0-9]*\) records.*/\1/p' "$work/round.out")
  trips=$(sed -n 's/^ping-pong: [0-9]* pairs, \([0-9]*\) round trips.*/\1/p' "$work/round.out")
  awk -v s="$server_ticks" -v e="$echo_ticks" -v r="$records" -v t="$trips" -v hz="$hz" -v n="$round" 'BEGIN {
    printf "round %d: processor time: server %.2f us per record, echo %.2f us per round trip\n",
           n, s * 1e6 / hz / r, e * 1e6 / hz / t }'
  sed -n 's/^ROUND pingpong=\([0-9.]*\) plant=\([0-9.]*\) slowest_fastest=\([0-9.]*\)$/\1 \2 \3/p' \
    "$work/round.out" >>"$work/rounds"
done

ratio=$(awk '{ print $2 / $1 }' "$work/rounds" | median | xargs printf '%.3f')
spread=$(awk '{ print $3 }' "$work/rounds" | median | xargs printf '%.3f')
rss_mb=$(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$server_pid/status")
printf '\nmedians of %d rounds: %d stations move %s x the ping-pong'"'"'s round trips/s; slowest / fastest %s; server peak resident %s MB\n' \
  "$rounds" "$stations" "$ratio" "$spread" "$rss_mb"
if [ "$stations" -eq 255 ]; then
  result "plant 255 stations / ping-pong, records/s" "$ratio" ">=" 0.8
  result "slowest / fastest of 255 stations" "$spread" "<=" 1.5
  result "plant 255 stations, peak resident MB" "$rss_mb" "<=" 64
else
  printf 'RESULT plant %d stations / ping-pong (slowest / fastest)|%.3g (%.3g)|-|-\n' \
    "$stations" "$ratio" "$spread"
fi
echo "stations=$stations aggregate_ratio=$ratio slowest_fastest=$spread rss_mb=$rss_mb"
