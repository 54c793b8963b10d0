#!/usr/bin/env bash
# Boots a real systemd as PID 1 in fresh pid/mount/net/uts/ipc/cgroup
# namespaces, on a root that is the host's under a writable overlay: what the
# tests install inside (a package, users, units) lands in the overlay and goes
# with it; the host's files stay as they were. Needs root, unshare, nsenter,
# pivot_root, overlayfs and a cgroup2 mount (/sys/fs/cgroup itself or
# /sys/fs/cgroup/unified).
#
#   boot.sh start DIR     boot it; DIR (absolute, scratch space) holds the
#                         overlay's upper layer and the boot log; DIR/share is
#                         /run/lodex-test inside; prints the PID
#   boot.sh run PID CMD…  run a command inside (all namespaces and the root of PID)
#   boot.sh stop PID      end it (SIGRTMIN+4 asks systemd to power off; SIGKILL after 10 s)
#
# Inside: /proc, a read-only /sys with a private cgroup2, the host's /dev, and
# private tmpfs on /run, /tmp, /var/tmp and /home. Units that need hardware
# are masked. The network namespace has only lo, brought up at the start.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

cg_parent() {
  if [ "$(stat -f -c %T /sys/fs/cgroup)" = cgroup2fs ]; then echo /sys/fs/cgroup
  elif [ -d /sys/fs/cgroup/unified ]; then echo /sys/fs/cgroup/unified
  else echo "no cgroup2 mount found" >&2; exit 1; fi
}

case "${1:-}" in
start)
  dir=${2:?usage: boot.sh start DIR}
  mkdir -p "$dir"
  cg="$(cg_parent)/lodex-systemd.$$"
  mkdir -p "$cg"
  echo "$cg" >"$dir/cgroup"
  log="$dir/boot.log"
  # The child moves itself into the cgroup, then unshares; systemd becomes
  # PID 1 of the new pid namespace.
  setsid bash -c "echo \$\$ > '$cg/cgroup.procs'; exec unshare --pid --fork --mount --uts --ipc --net \
      --cgroup --propagation private bash '$here/inner.sh' '$dir'" >"$log" 2>&1 </dev/null &
  outer=$!
  for _ in $(seq 1 300); do
    pid=
    for c in $(pgrep -P $outer); do  # unshare's child, PID 1 of the namespace
      case "$(readlink /proc/$c/exe 2>/dev/null)" in */systemd/systemd) pid=$c;; esac
    done
    if [ -n "$pid" ]; then
      for _ in $(seq 1 300); do  # until the manager has finished starting up
        case "$(nsenter -t "$pid" -a -r -w systemctl is-system-running 2>/dev/null || true)" in
          running|degraded) echo "$pid"; exit 0;;
        esac
        sleep 0.2
      done
      echo "systemd did not finish starting; see $log" >&2; exit 1
    fi
    sleep 0.1
  done
  echo "systemd did not start; see $log" >&2; exit 1 ;;
run)
  pid=${2:?usage: boot.sh run PID CMD...}; shift 2
  exec nsenter -t "$pid" -a -r -w "$@" ;;
stop)
  pid=${2:?usage: boot.sh stop PID}
  dir=${3:-}
  kill -s RTMIN+4 "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  # The emptied cgroup it left, deepest first.
  if [ -n "$dir" ] && [ -f "$dir/cgroup" ]; then
    cg=$(cat "$dir/cgroup")
    [ -d "$cg" ] && find "$cg" -depth -type d -exec rmdir {} \; 2>/dev/null
  fi
  true ;;
*)
  sed -n '2,17p' "$0"; exit 2 ;;
esac
