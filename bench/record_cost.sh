#!/usr/bin/env bash
# Processor time per record: the server, the node and a bare ping-pong all
# pinned to core 0 (`taskset -c 0`), so that each exchange costs what its two
# ends spend on that core. Per round, interleaved: the ping-pong (its echo
# process's time per round trip, as pingpong reports it), then a read and a
# write of SIZE_MB through the server (the server process's own time, from
# /proc, over the blocks moved). Ratios of the medians:
#   server per record written / echo per round trip   target <= 1.15
#   server per record read / echo per round trip      target <= 1.15
#
#   bash bench/record_cost.sh  (environment: SIZE_MB=32 ROUNDS=3
#                               PINGPONG_SECONDS=2 BUILD_DIR=build-bench)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

size_mb=${SIZE_MB:-32}
rounds=${ROUNDS:-3}
pingpong_seconds=${PINGPONG_SECONDS:-2}
block_data=248  # data bytes of a full block: one record each
records=$(((size_mb * 1024 * 1024 + block_data - 1) / block_data))

bench_build bench_server lodex-node pingpong
bench_workdir record_cost
work=$bench_work
mkdir -p "$work/share" "$work/local"
head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$work/local/source.bin"
cp "$work/local/source.bin" "$work/share/SOURCE.BIN"

local_port=$(free_udp_ports 1)
start_server pinned taskset -c 0 -- "/ED=$work/share"
hz=$(getconf CLK_TCK)
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Microseconds of the server's processor time per record for one command.
server_us() {
  local before
  before=$(ticks "$server_pid")
  taskset -c 0 "$bin/lodex-node" --port "$server_port" --station 9 --local-port "$local_port" \
    "$@" >/dev/null
  awk -v t=$(($(ticks "$server_pid") - before)) -v hz="$hz" -v r="$records" \
    'BEGIN { printf "%.3f", t * 1e6 / hz / r }'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$work/rounds"
for round in $(seq "$rounds"); do
  echo_us=$(taskset -c 0 "$bin/pingpong" "$pingpong_seconds" |
    sed -n 's/^echo: \([0-9.]*\) us.*/\1/p')
  read_us=$(server_us get /ED/SOURCE.BIN "$work/local/back.bin")
  cmp -s "$work/local/source.bin" "$work/local/back.bin" || { echo "read differs" >&2; exit 1; }
  write_us=$(server_us put "$work/local/source.bin" /ED/WRITTEN.BIN)
  cmp -s "$work/local/source.bin" "$work/share/WRITTEN.BIN" || { echo "write differs" >&2; exit 1; }
  echo "$echo_us $read_us $write_us" >>"$work/rounds"
  printf 'round %d: echo %s us per round trip | server %s us per record read, %s us per record written\n' \
    "$round" "$echo_us" "$read_us" "$write_us"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

col() { awk -v c="$1" '{ print $c }' "$work/rounds" | median; }
mecho=$(col 1) mread=$(col 2) mwrite=$(col 3)
printf '\nmedians of %d rounds, %d MiB each way, pinned to core 0: echo %s us, read %s us, write %s us\n' \
  "$rounds" "$size_mb" "$mecho" "$mread" "$mwrite"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
result "server CPU per record written / echo, pinned" "$(ratio "$mwrite" "$mecho")" "<=" 1.15
result "server CPU per record read / echo, pinned" "$(ratio "$mread" "$mecho")" "<=" 1.15
