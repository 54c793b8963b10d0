#!/usr/bin/env bash
# Idle cost of the service: resident memory and processor time of winlodexd
# serving an empty path map with no node talking to it, and how long it takes
# to stop on SIGTERM. Target: under 10 MB resident.
#
# Builds a Release tree (build-bench), starts winlodexd on a free port,
# waits until it listens, then reads VmRSS after SETTLE_SECONDS and the
# processor time it used over IDLE_SECONDS.
#
#   bash bench/daemon_idle.sh   (environment: SETTLE_SECONDS=5 IDLE_SECONDS=60
#                                BUILD_DIR=build-bench)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$bench_root"

settle=${SETTLE_SECONDS:-5}
idle=${IDLE_SECONDS:-60}
bench_build winlodexd

work=$(mktemp -d /tmp/lodex_daemon_idle.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/share"
printf 'RTOSPath1=/ED\nServerPath1=%s\n' "$work/share" >"$work/winlodexd.ini"
"$build_dir/bin/winlodexd" --config "$work/winlodexd.ini" --port 0 2>"$work/log" &
pid=$!
for _ in $(seq 100); do
  grep -q 'Listening on UDP port' "$work/log" && break
  sleep 0.1
done
grep -q 'Listening on UDP port' "$work/log" || { cat "$work/log" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }

sleep "$settle"
rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
threads=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status")
before=$(cpu_ticks)
sleep "$idle"
after=$(cpu_ticks)

start=$(date +%s%N)
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
stop_ms=$(( ($(date +%s%N) - start) / 1000000 ))

awk -v rss="$rss_kb" -v threads="$threads" -v used=$((after - before)) -v ticks="$ticks" \
  -v idle="$idle" -v stop="$stop_ms" -v status="$status" 'BEGIN {
  printf "resident memory after %s s idle: %.1f MB (%d kB), %d threads\n", "'"$settle"'", rss / 1024, rss, threads
  printf "processor time over %d s idle:  %.2f s (%.3f %% of one core)\n", idle, used / ticks, 100 * used / ticks / idle
  printf "stop on SIGTERM:                 %d ms, exit status %d\n", stop, status
}'
awk -v rss="$rss_kb" 'BEGIN { printf "%.4f\n", rss / 1024 }' | {
  read -r mb
  result "idle resident memory, MB" "$mb" "<=" 10
}
result "idle processor time, % of one core" \
  "$(awk -v used=$((after - before)) -v ticks="$ticks" -v idle="$idle" 'BEGIN { printf "%.4f", 100 * used / ticks / idle }')" \
  "<" 0.1
