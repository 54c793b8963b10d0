#!/usr/bin/env bash
# Transfer benchmark: how close a file transfer through the server comes to
# the stop-and-wait limit of this machine.
#
# Writes and reads a file with lodex-node through bench_server (both must
# arrive byte-identical) and measures a plain UDP ping-pong between two
# processes (276-byte request, 22-byte answer, blocking sockets): one record
# per round trip is the most a stop-and-wait link can carry. A second
# ping-pong sends and waits the way the server and lodex-node do (every
# datagram addressed on its own, the receive call with a time-out on the
# socket): the bound for their way of using the socket.
#
# Two settings, interleaved in every round: unpinned, and pinned with
# `taskset -c 0` (server, node and ping-pong alike on one core, where a
# wake-up across cores costs nothing and the server's own work per record
# shows). Each ratio compares figures of the same round; the medians over the
# rounds are the results.
#
#   bash bench/transfer.sh     (environment: SIZE_MB=32 ROUNDS=3
#                               PINGPONG_SECONDS=2 BUILD_DIR=build-bench)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

size_mb=${SIZE_MB:-32}
rounds=${ROUNDS:-3}
pingpong_seconds=${PINGPONG_SECONDS:-2}
station=9
block_data=248  # data bytes of a full block

bench_build bench_server lodex-node pingpong
bench_workdir transfer
work=$bench_work

mkdir -p "$work/share" "$work/local"
head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$work/local/source.bin"

declare -A port local_port pin
pin[free]=""
pin[pinned]="taskset -c 0"
mapfile -t ports < <(free_udp_ports 2)
local_port[free]=${ports[0]}
local_port[pinned]=${ports[1]}
start_server free -- "/ED=$work/share"
port[free]=$server_port
start_server pinned taskset -c 0 -- "/ED=$work/share"
port[pinned]=$server_port

node() {
  local setting=$1
  shift
  # shellcheck disable=SC2086
  ${pin[$setting]} "$bin/lodex-node" --port "${port[$setting]}" --station "$station" \
    --local-port "${local_port[$setting]}" -v "$@" 2>&1 >/dev/null |
    sed -n 's/.*: \([0-9]*\) bytes in \([0-9.]*\) s.*/\1 \2/p'
}

pingpong() {
  local setting=$1
  shift
  # shellcheck disable=SC2086
  ${pin[$setting]} "$bin/pingpong" "$@" "$pingpong_seconds" |
    sed -n 's/.*: \([0-9]*\) round trips\/s$/\1/p'
}

# The ping-pongs run right before the transfers of their round, so that a
# ratio compares figures taken under the same load.
lines=()
for round in $(seq "$rounds"); do
  for setting in free pinned; do
    rm -f "$work/share/bench.bin" "$work/local/back.bin"
    plain_rate=$(pingpong "$setting")
    link_rate=$(pingpong "$setting" --as-link)
    read -r write_bytes write_seconds < <(node "$setting" put "$work/local/source.bin" /ED/bench.bin)
    cmp "$work/local/source.bin" "$work/share/bench.bin"
    read -r read_bytes read_seconds < <(node "$setting" get /ED/bench.bin "$work/local/back.bin")
    cmp "$work/local/source.bin" "$work/local/back.bin"
    lines+=("$setting $round $plain_rate $link_rate $write_bytes $write_seconds $read_bytes $read_seconds")
  done
done

summary=$(printf '%s\n' "${lines[@]}" | awk -v bd="$block_data" -v mb="$size_mb" '
  # A file of n bytes travels as n / 248 + 1 blocks (the last one short,
  # possibly empty); each block is one record and one round trip.
  function records(bytes) { return int(bytes / bd) + 1 }
  function median(a, n,   s, i, j, t) {
    for (i = 1; i <= n; i++) s[i] = a[i]
    for (i = 2; i <= n; i++) for (j = i; j > 1 && s[j - 1] > s[j]; j--) {
      t = s[j]; s[j] = s[j - 1]; s[j - 1] = t
    }
    return n % 2 ? s[(n + 1) / 2] : (s[n / 2] + s[n / 2 + 1]) / 2
  }
  {
    k = $1; n[k]++; i = n[k]
    pp[k, i] = $3; pq[k, i] = $4
    wr[k, i] = records($5) / $6; wq[k, i] = wr[k, i] / $3
    rr[k, i] = records($7) / $8; rq[k, i] = rr[k, i] / $3
    printf "%-6s round %d: ping-pong %6.0f/s (as link %6.0f/s) | write %6.0f records/s %5.2f MB/s %4.2f x | read %6.0f records/s %5.2f MB/s %4.2f x\n",
           k, $2, $3, $4, wr[k, i], $5 / $6 / 1e6, wq[k, i], rr[k, i], $7 / $8 / 1e6, rq[k, i]
  }
  END {
    split("free pinned", order, " ")
    for (o = 1; o <= 2; o++) {
      k = order[o]; m = n[k]
      for (i = 1; i <= m; i++) { a[i] = pp[k, i]; b[i] = pq[k, i]; c[i] = wr[k, i]; d[i] = wq[k, i]; e[i] = rr[k, i]; f[i] = rq[k, i] }
      printf "\n%s: medians of %d rounds, %d MiB each way, both arrived byte-identical:\n", k == "free" ? "unpinned" : "pinned to core 0", m, mb
      printf "  ping-pong  %7.0f round trips/s (as link %.0f/s)\n", median(a, m), median(b, m)
      printf "  write      %7.0f records/s  %4.2f x the ping-pong rate\n", median(c, m), median(d, m)
      printf "  read       %7.0f records/s  %4.2f x the ping-pong rate\n", median(e, m), median(f, m)
      printf "MEDIAN %s %.4f %.4f\n", k, median(d, m), median(f, m)
    }
  }')
grep -v '^MEDIAN' <<<"$summary"
while read -r _ setting write_ratio read_ratio; do
  label=$([ "$setting" = free ] && echo "unpinned" || echo "pinned")
  result "write / ping-pong, $label" "$write_ratio" ">=" 0.85
  result "read / ping-pong, $label" "$read_ratio" ">=" 0.85
done < <(grep '^MEDIAN' <<<"$summary")
