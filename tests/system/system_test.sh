#!/usr/bin/env bash
# The installed package under a real systemd (PID 1 in namespaces, boot.sh):
# enable and start, a node served, reload with a changed map and with a file
# the service would refuse (the reload fails, the map in force stays),
# SIGUSR1, the journal's priorities, a write outside ReadWritePaths= refused
# and warned about, the seccomp filter lets the service change a file's
# group, an instance of the template unit on a second port with metrics, and
# a stop within 2 s. The host's own files are not touched: the package is
# installed on an overlay of the host's root.
#
#   system_test.sh BUILD_DIR CPACK
set -euo pipefail
build=$(cd "$1" && pwd)
cpack=$2
here=$(cd "$(dirname "$0")" && pwd)
node=$build/bin/lodex-node

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: booting systemd in namespaces needs root"
  exit 77
fi

work=$(mktemp -d /tmp/lodex_system.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then bash "$here/boot.sh" stop "$pid" "$work" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

inside() { bash "$here/boot.sh" run "$pid" "$@"; }
fail() {
  echo "FAIL: $*" >&2
  if [ -n "$pid" ]; then
    echo "--- journal of the service ---" >&2
    inside journalctl --no-pager -o short-precise -u winlodexd -u 'winlodexd@*' >&2 || true
  fi
  exit 1
}
step() { echo "== $*"; }

# Waits (up to 20 s) until the journal of unit holds a line with text at
# priority prio (0..7; "" any); prints nothing, fails when it never comes.
journal_has() {
  local unit=$1 prio=$2 text=$3
  for _ in $(seq 1 100); do
    if inside journalctl --no-pager -u "$unit" -o json --output-fields=MESSAGE,PRIORITY |
      "$python" -c '
import json, sys
prio, text = sys.argv[1], sys.argv[2]
for line in sys.stdin:
    entry = json.loads(line)
    message = entry.get("MESSAGE")
    if isinstance(message, list):
        message = bytes(message).decode("utf-8", "replace")
    if text in (message or "") and (prio == "" or entry.get("PRIORITY") == prio):
        sys.exit(0)
sys.exit(1)' "$prio" "$text"; then
      return 0
    fi
    sleep 0.2
  done
  fail "no journal line of $unit with '$text' at priority '${prio:-any}'"
}
count_lines() { inside journalctl --no-pager -u "$1" -o cat | grep -c -F "$2" || true; }

# node PORT ARGS...: lodex-node as station 7 inside the namespaces (a copy
# in the share: the build tree may lie below /tmp, which is private there).
run_node() {
  local port=$1; shift
  inside /run/lodex-test/lodex-node --station 7 --port "$port" --timeout 5 "$@"
}

python=/usr/bin/python3

step "package"
(cd "$build" && "$cpack" -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
deb=$(ls "$work"/cpack/winlodex_*.deb)

step "boot systemd"
pid=$(bash "$here/boot.sh" start "$work") || { cat "$work/boot.log" >&2; fail "boot"; }
share=$work/share  # /run/lodex-test inside
cp "$deb" "$share/winlodex.deb"
cp "$node" "$here/../daemon/scrape_metrics.py" "$share/"
inside dpkg -i /run/lodex-test/winlodex.deb >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }
[ "$(inside getent passwd winlodex | cut -d: -f6)" = /nonexistent ] || fail "the user's home"
getent passwd winlodex >/dev/null && fail "the package reached the host"

step "enable and start"
inside sh -c 'install -d -o winlodex -g winlodex /srv/winlodex/ed /srv/winlodex/h0 /srv/winlodex/l2 &&
  echo "file of /ED" >/srv/winlodex/ed/readme.txt && echo "file of /H0" >/srv/winlodex/h0/b.txt &&
  echo "file of line2" >/srv/winlodex/l2/c.txt &&
  install -d -o winlodex -g winlodex /var/lib/lodex-outside'
map1='RTOSPath1=/ED
ServerPath1=/srv/winlodex/ed
AllowFrm=127.0.0.1'
echo "$map1" >"$share/map1.ini"
inside cp /run/lodex-test/map1.ini /etc/winlodex/winlodexd.ini
inside systemctl enable --now winlodexd >/dev/null 2>&1 || fail "enable --now"
[ "$(inside systemctl is-active winlodexd)" = active ] || fail "not active"
[ "$(inside systemctl is-enabled winlodexd)" = enabled ] || fail "not enabled"
main_pid=$(inside systemctl show -p MainPID --value winlodexd)

step "a node served"
run_node 4711 get /ED/readme.txt /run/lodex-test/got >/dev/null || fail "get /ED/readme.txt"
[ "$(cat "$share/got")" = "file of /ED" ] || fail "the file's content"

step "priorities"
journal_has winlodexd 6 "[Socket] Listening on UDP port 4711."
journal_has winlodexd 4 "unknown key AllowFrm (did you mean AllowFrom?)"

step "reload with a changed map"
printf '%s\nRTOSPath2=/H0\nServerPath2=/srv/winlodex/h0\n' "$map1" >"$share/map2.ini"
inside cp /run/lodex-test/map2.ini /etc/winlodex/winlodexd.ini
inside systemctl reload winlodexd || fail "reload of a good file"
journal_has winlodexd 6 "[Main] Path map changed, rows in use: 2"
run_node 4711 get /H0/b.txt /run/lodex-test/got >/dev/null || fail "get /H0/b.txt after the reload"
[ "$(count_lines winlodexd "[Main] Warning: line 3: unknown key AllowFrm")" = 1 ] || fail "a reload repeated an old warning"

step "reload with a refused file"
printf '%s\nRTOSPath3=/X\n' "$map1" >"$share/bad.ini"
inside cp /run/lodex-test/bad.ini /etc/winlodex/winlodexd.ini
if inside systemctl reload winlodexd 2>/dev/null; then fail "the reload of a refused file succeeded"; fi
[ "$(inside systemctl is-active winlodexd)" = active ] || fail "not active after a refused reload"
[ "$(inside systemctl show -p MainPID --value winlodexd)" = "$main_pid" ] || fail "restarted"
run_node 4711 get /H0/b.txt /run/lodex-test/got >/dev/null || fail "the map in force was not kept"
# SIGHUP past the check: the server itself refuses the file, at "err".
inside systemctl kill -s HUP winlodexd
journal_has winlodexd 3 "[Main] Error: path map row 3: RTOSPath3=/X has no ServerPath3"
journal_has winlodexd 3 "The settings file is refused; the settings in force stay"
run_node 4711 get /H0/b.txt /run/lodex-test/got >/dev/null || fail "the map in force after SIGHUP"

step "SIGUSR1"
inside systemctl kill -s USR1 winlodexd
journal_has winlodexd 6 "[Main] Station health, 1 station(s):"
journal_has winlodexd 6 "[Main] SN7 "

step "outside ReadWritePaths, and the private /tmp"
printf '%s\nRTOSPath4=/OUT\nServerPath4=/var/lib/lodex-outside\nRTOSPath5=/TMP\nServerPath5=/tmp\n' \
  "$(cat "$share/map2.ini")" >"$share/map3.ini"
inside cp /run/lodex-test/map3.ini /etc/winlodex/winlodexd.ini
inside systemctl reload winlodexd || fail "reload with rows the service cannot see as the host does"
journal_has winlodexd 4 "path map row 4: host directory /var/lib/lodex-outside is read-only to the service"
journal_has winlodexd 4 "path map row 5: host directory /tmp lies in the service's own private /tmp"
echo data >"$share/up.txt"
if run_node 4711 put /run/lodex-test/up.txt /OUT/UP.TXT >/dev/null 2>&1; then
  fail "a write outside ReadWritePaths= was taken"
fi
inside test ! -e /var/lib/lodex-outside/UP.TXT || fail "a file appeared outside ReadWritePaths="
# From a shell, outside the unit, the check asks systemd what the unit sees.
checked=$(inside winlodexd --check-config) || fail "--check-config from a shell: $checked"
for finding in "checked for: winlodexd.service, as its unit lets it see and write the host" \
  "warning: path map row 4: host directory /var/lib/lodex-outside is read-only to the service" \
  "warning: path map row 5: host directory /tmp lies in the service's own private /tmp"; do
  grep -qF "$finding" <<<"$checked" || fail "--check-config from a shell lacks '$finding': $checked"
done

step "a file's group may change, no capability"
filter=$(inside systemctl show -p SystemCallFilter --value winlodexd)
grep -qw fchown <<<"$filter" || fail "fchown is not allowed: $filter"
[ -z "$(inside systemctl show -p CapabilityBoundingSet --value winlodexd)" ] || fail "a capability"

step "an instance of the template on a second port"
printf 'Port=4712\nRTOSPath1=/L2\nServerPath1=/srv/winlodex/l2\nMetricsListen=127.0.0.1:9477\n' \
  >"$share/line2.ini"
inside cp /run/lodex-test/line2.ini /etc/winlodex/line2.ini
inside systemctl start winlodexd@line2 || fail "start winlodexd@line2"
checked=$(inside winlodexd --check-config --config /etc/winlodex/line2.ini) || fail "check line2: $checked"
grep -qF "checked for: winlodexd@line2.service, as its unit" <<<"$checked" ||
  fail "--check-config of line2.ini did not check for its instance: $checked"
journal_has winlodexd@line2 6 "[Socket] Listening on UDP port 4712."
run_node 4712 get /L2/c.txt /run/lodex-test/got >/dev/null || fail "get /L2/c.txt from the instance"
[ "$(cat "$share/got")" = "file of line2" ] || fail "the instance's file"
if run_node 4712 get /ED/readme.txt /run/lodex-test/got >/dev/null 2>&1; then
  fail "the instance serves the other map"
fi
inside "$python" /run/lodex-test/scrape_metrics.py http://127.0.0.1:9477/metrics >"$share/metrics" ||
  fail "no scrape of the instance's metrics under its unit"
grep -q '"name": "lodex_station_records_in_total", "labels": {"station": "7"}' "$share/metrics" ||
  fail "the scrape lacks station 7: $(head -c 2000 "$share/metrics")"

step "stop within 2 s"
for unit in winlodexd winlodexd@line2; do
  start=$(date +%s%N)
  inside systemctl stop "$unit" || fail "stop $unit"
  took=$((($(date +%s%N) - start) / 1000000))
  [ "$took" -lt 2000 ] || fail "stopping $unit took $took ms"
  echo "$unit stopped in $took ms"
done
journal_has winlodexd 6 "[Main] SIGTERM: stopping"

echo "systemd test passed"
