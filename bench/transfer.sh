#!/usr/bin/env bash
# Transfer benchmark: how close a file transfer through the server comes to
# the stop-and-wait limit of this machine.
#
# Builds a Release tree (build-bench), starts bench_server on loopback with a
# temporary share, writes and reads a file with lodex-node (both must arrive
# byte-identical), and measures a plain UDP ping-pong between two processes
# (276-byte request, 22-byte answer, blocking sockets): one record per round
# trip is the most a stop-and-wait link can carry. A second ping-pong waits
# the way the server and lodex-node wait (poll() with a time-out, then the
# receive call), the bound for their way of waiting.
#
# Prints, per round and as medians, records/s and MB/s of each direction and
# their ratio to the ping-pong rate measured in the same round.
#
#   bash bench/transfer.sh     (environment: SIZE_MB=32 ROUNDS=3
#                               PINGPONG_SECONDS=2 BUILD_DIR=build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."

size_mb=${SIZE_MB:-32}
rounds=${ROUNDS:-3}
pingpong_seconds=${PINGPONG_SECONDS:-2}
build_dir=${BUILD_DIR:-build-bench}
station=9
block_data=248  # data bytes of a full block

bash scripts/deps.sh
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLODEX_BUILD_APP=OFF \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build_dir" --target bench_server lodex-node pingpong >/dev/null
bin=$build_dir/bin

work=$(mktemp -d /tmp/lodex_transfer_bench.XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/share" "$work/local"
head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$work/local/source.bin"

"$bin/bench_server" --port 0 "/ED=$work/share" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^port ' "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
port=$(awk '/^port /{print $2}' "$work/server.out")
if [ -z "$port" ]; then
  echo "bench_server did not start:" >&2
  cat "$work/server.err" >&2
  exit 1
fi

# lodex-node -v reports "... N bytes in S s (...)": the transfer alone,
# without the program's start. Every run uses the station's default local
# port: the server answers a station where it first heard it.
node() {
  "$bin/lodex-node" --port "$port" --station "$station" -v "$@" 2>&1 >/dev/null |
    sed -n 's/.*: \([0-9]*\) bytes in \([0-9.]*\) s.*/\1 \2/p'
}

pingpong() {
  "$bin/pingpong" "$@" "$pingpong_seconds" | sed -n 's/.*: \([0-9]*\) round trips\/s$/\1/p'
}

# The ping-pongs run right before the transfers of their round, so that a
# ratio compares figures taken under the same load.
round_lines=()
for round in $(seq "$rounds"); do
  rm -f "$work/share/bench.bin" "$work/local/back.bin"
  plain_rate=$(pingpong)
  poll_rate=$(pingpong --poll)
  read -r write_bytes write_seconds < <(node put "$work/local/source.bin" /ED/bench.bin)
  cmp "$work/local/source.bin" "$work/share/bench.bin"
  read -r read_bytes read_seconds < <(node get /ED/bench.bin "$work/local/back.bin")
  cmp "$work/local/source.bin" "$work/local/back.bin"
  round_lines+=("$plain_rate $poll_rate $write_bytes $write_seconds $read_bytes $read_seconds")
done

printf '%s\n' "${round_lines[@]}" | awk -v bd="$block_data" -v mb="$size_mb" '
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
    n++
    pp[n] = $1; pq[n] = $2
    wr[n] = records($3) / $4; wm[n] = $3 / $4 / 1e6; wq[n] = 100 * wr[n] / $1
    rr[n] = records($5) / $6; rm[n] = $5 / $6 / 1e6; rq[n] = 100 * rr[n] / $1
    printf "round %d: ping-pong %6.0f/s (with poll %6.0f/s) | write %6.0f records/s %5.2f MB/s %5.1f %% | read %6.0f records/s %5.2f MB/s %5.1f %%\n",
           n, pp[n], pq[n], wr[n], wm[n], wq[n], rr[n], rm[n], rq[n]
  }
  END {
    printf "\nmedians of %d rounds, %d MiB each way, both arrived byte-identical:\n", n, mb
    printf "  ping-pong  %7.0f round trips/s (276-byte request, 22-byte answer)\n", median(pp, n)
    printf "  with poll  %7.0f round trips/s (%.0f %% of the ping-pong rate)\n", median(pq, n), 100 * median(pq, n) / median(pp, n)
    printf "  write      %7.0f records/s  %6.2f MB/s  %5.1f %% of the ping-pong rate\n", median(wr, n), median(wm, n), median(wq, n)
    printf "  read       %7.0f records/s  %6.2f MB/s  %5.1f %% of the ping-pong rate\n", median(rr, n), median(rm, n), median(rq, n)
  }'
