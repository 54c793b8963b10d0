#!/usr/bin/env bash
# Listing benchmark: a long listing ('T' 860E, lodex-node ls) must cost time
# in proportion to its entries, and stream: its first block leaves before
# the directory has been looked at whole, and its entries are looked at
# while its blocks go out.
#
# Per round, interleaved: the listing of 10,000, of 40,000 and of 100,000
# entries, a read of a file of the same bytes as the listing of 100,000,
# building the listing of 100,000 entries in memory without sending it
# (listing_build), and `ls -l` of that directory. Ratios of the medians:
#   40,000 / 10,000 entries                    target <= 4.5
#   100,000 entries / the same bytes as file   target <= 1.1
#   first block of the listing of 100,000, s   target <= 0.2
#   building 100,000 / ls -l                   target <= 1.5
#
#   bash bench/listing.sh     (environment: ROUNDS=3 BUILD_DIR=build-bench)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

rounds=${ROUNDS:-3}

bench_build bench_server lodex-node listing_build
bench_workdir listing
work=$bench_work

# Names like a build tree's: 8.3 names of varied case, sorted by the server.
make_entries() {
  mkdir -p "$1"
  (cd "$1" && seq -f 'Data%06g.Log' 1 "$2" | xargs touch)
}
make_entries "$work/share/E10K" 10000
make_entries "$work/share/E40K" 40000
make_entries "$work/share/E100K" 100000

start_server listing -- "/ED=$work/share"
local_port=$(free_udp_ports 1)
node() {
  node_seconds --port "$server_port" --station 9 --local-port "$local_port" "$@"
}
# "SECONDS FIRST": the listing's time and how long its first block took.
listing() {
  "$bin/lodex-node" -v --port "$server_port" --station 9 --local-port "$local_port" ls "$1" \
    2>&1 >/dev/null |
    sed -n 's/.* done in \([0-9.]*\) s, first block after \([0-9.]*\) s.*/\1 \2/p' | tail -1
}

# The file of the same bytes as the listing of 100,000 entries.
"$bin/lodex-node" --port "$server_port" --station 9 --local-port "$local_port" ls /ED/E100K \
  >"$work/e100k.txt"
listing_bytes=$(wc -c <"$work/e100k.txt")
head -c "$listing_bytes" /dev/urandom >"$work/share/SAME.BIN"

: >"$work/times"
for round in $(seq "$rounds"); do
  t10=$(node ls /ED/E10K)
  t40=$(node ls /ED/E40K)
  read -r t100 tfirst < <(listing /ED/E100K)
  tfile=$(node get /ED/SAME.BIN "$work/back.bin")
  tbuild40=$("$bin/listing_build" "$work/share/E40K" | awk '{ print $6 }')
  tbuild=$("$bin/listing_build" "$work/share/E100K" | awk '{ print $6 }')
  start=$(now_ns)
  ls -l "$work/share/E100K" >/dev/null
  tls=$(awk -v d=$(($(now_ns) - start)) 'BEGIN { printf "%.6f", d / 1e9 }')
  echo "$t10 $t40 $tfile $tbuild $tls $tbuild40 $t100 $tfirst" >>"$work/times"
  printf 'round %d: ls 10,000 %.3f s | ls 40,000 %.3f s (its building alone %.3f s) | ls 100,000 %.3f s (first block after %.3f s) | file of %d bytes %.3f s | build 100,000 %.3f s | ls -l 100,000 %.3f s\n' \
    "$round" "$t10" "$t40" "$tbuild40" "$t100" "$tfirst" "$listing_bytes" "$tfile" "$tbuild" "$tls"
done

col() { awk -v c="$1" '{ print $c }' "$work/times" | median; }
m10=$(col 1) m40=$(col 2) mfile=$(col 3) mbuild=$(col 4) mls=$(col 5) mbuild40=$(col 6)
m100=$(col 7) mfirst=$(col 8)
printf '\nmedians of %d rounds: ls 10,000 %s s, ls 40,000 %s s (building it %s s), ls 100,000 %s s (first block after %s s), file %s s, build 100,000 %s s, ls -l %s s\n' \
  "$rounds" "$m10" "$m40" "$mbuild40" "$m100" "$mfirst" "$mfile" "$mbuild" "$mls"
# The listing streams: its building runs while its blocks go out, so the
# listing costs less than building it and then sending a file of its bytes.
printf '(building + file) / file: %s\n' "$(awk -v b="$mbuild" -v f="$mfile" 'BEGIN { printf "%.2f", (b + f) / f }')"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }
result "listing 40,000 / 10,000 entries" "$(ratio "$m40" "$m10")" "<=" 4.5
result "listing 100,000 / same bytes as file" "$(ratio "$m100" "$mfile")" "<=" 1.1
result "first block of listing 100,000, s" "$mfirst" "<=" 0.2
result "building 100,000 / ls -l" "$(ratio "$mbuild" "$mls")" "<=" 1.5
