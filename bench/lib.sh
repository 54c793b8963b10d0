# Functions shared by the benchmark scripts (sourced, not run).
#
# Every script builds the programs it needs into one Release tree, starts its
# servers on free ports with a temporary share, and ends with result lines
#   RESULT <name>|<measured>|<target>|<verdict>
# that bench/run.sh collects into its table.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-$bench_root/build-bench}
bin=$build_dir/bin

# Builds the named targets (Release, without the window and the tests);
# BENCH_SKIP_BUILD=1 takes the programs in BUILD_DIR as they are.
bench_build() {
  if [ -n "${BENCH_SKIP_BUILD:-}" ]; then return 0; fi
  if [ -z "${BENCH_SKIP_DEPS:-}" ]; then bash "$bench_root/scripts/deps.sh"; fi
  cmake -S "$bench_root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DLODEX_BUILD_APP=OFF -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build_dir" --target "$@" >/dev/null
}

# A temporary work directory removed when the script ends, with every server
# started by start_server stopped first.
bench_servers=()
bench_work=
bench_cleanup() {
  local pid
  for pid in "${bench_servers[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$bench_work" ]; then rm -rf "$bench_work"; fi
}
bench_workdir() {
  bench_work=$(mktemp -d "/tmp/lodex_${1:-bench}.XXXXXX")
  trap bench_cleanup EXIT
}

# start_server NAME [PREFIX_COMMAND...] -- NODEPREFIX=HOSTPREFIX...
# Starts bench_server headless on a free port (behind the prefix command,
# e.g. taskset -c 0) and sets server_port and server_pid.
start_server() {
  local name=$1
  shift
  local prefix=()
  while [ "$1" != "--" ]; do
    prefix+=("$1")
    shift
  done
  shift
  local out=$bench_work/$name.out
  "${prefix[@]}" "$bin/bench_server" --port 0 "$@" >"$out" 2>"$bench_work/$name.err" &
  server_pid=$!
  bench_servers+=("$server_pid")
  server_port=
  local _
  for _ in $(seq 100); do
    server_port=$(awk '/^port /{print $2}' "$out" 2>/dev/null)
    [ -n "$server_port" ] && return 0
    sleep 0.1
  done
  echo "bench_server did not start:" >&2
  cat "$bench_work/$name.err" >&2
  return 1
}

# N free UDP ports on loopback, one per line: a station keeps its local port
# for the whole run, and benchmarks of other trees may run at the same time.
free_udp_ports() {
  python3 - "$1" <<'PY'
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    held.append(s)
    print(s.getsockname()[1])
PY
}

# Seconds of the transfer alone from lodex-node -v ("... in S s ..."), for
# a node command; prints nothing when it failed.
node_seconds() {
  "$bin/lodex-node" -v "$@" 2>&1 >/dev/null | sed -n 's/.* in \([0-9.]*\) s.*/\1/p' | tail -1
}

now_ns() { date +%s%N; }

# The median of the numbers on standard input, one a line.
median() {
  sort -g | awk '{ a[NR] = $1 } END {
    if (NR == 0) { print "nan"; exit }
    print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# result NAME MEASURED OP TARGET: one result line; the verdict compares the
# measured figure with the target (op "<", "<=", ">" or ">=").
result() {
  awk -v name="$1" -v m="$2" -v op="$3" -v t="$4" 'BEGIN {
    ok = op == "<" ? m < t : op == "<=" ? m <= t : op == ">" ? m > t : m >= t
    printf "RESULT %s|%.3g|%s %s|%s\n", name, m, op, t, ok ? "met" : "NOT met" }'
}
