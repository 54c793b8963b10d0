#!/usr/bin/env bash
# Runs inside the new namespaces (see boot.sh): builds the root (the host's
# under an overlay whose upper layer is DIR/upper), prepares its mounts and
# execs systemd as PID 1 on it.
set -euo pipefail
dir=$1
root=$dir/root
mkdir -p "$dir/upper" "$dir/work" "$root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$dir/upper,workdir=$dir/work" "$root"
mount -t proc proc "$root/proc"
mount --bind "$root/proc/sys" "$root/proc/sys" && mount -o remount,bind,ro "$root/proc/sys"
mount -t sysfs -o ro sysfs "$root/sys"
mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup"
mount --rbind /dev "$root/dev"
# PrivateDevices= bind-mounts these into a unit's /dev and fails the unit
# (226/NAMESPACE) where the host lacks them; a host whose systemd is not
# PID 1 may never have made them. Empty directories, as systemd makes them.
for d in hugepages mqueue; do [ -d "$root/dev/$d" ] || mkdir -m 755 "$root/dev/$d"; done
for d in tmp var/tmp; do mount -t tmpfs -o mode=1777 tmpfs "$root/$d"; done
for d in run home; do mount -t tmpfs -o mode=755 tmpfs "$root/$d"; done
# DIR/share is the tests' door in: /run/lodex-test inside.
mkdir -p "$dir/share" "$root/run/lodex-test"
mount --bind "$dir/share" "$root/run/lodex-test"
mkdir -p "$root/run/systemd/system" "$root/run/systemd/system.control"
printf '[Unit]\nDescription=Test target\n' >"$root/run/systemd/system/test.target"
for u in cryptsetup.target dev-hugepages.mount dev-mqueue.mount integritysetup.target kmod-static-nodes.service \
  proc-sys-fs-binfmt_misc.automount sys-fs-fuse-connections.mount sys-kernel-config.mount sys-kernel-debug.mount \
  sys-kernel-tracing.mount systemd-ask-password-console.path systemd-binfmt.service systemd-firstboot.service \
  systemd-journal-flush.service systemd-machine-id-commit.service systemd-modules-load.service \
  systemd-pcrphase-sysinit.service systemd-pcrphase.service systemd-random-seed.service systemd-repart.service \
  systemd-sysctl.service systemd-sysusers.service systemd-tmpfiles-setup-dev.service systemd-tmpfiles-setup.service \
  systemd-update-utmp.service veritysetup.target systemd-pstore.service systemd-timesyncd.service \
  timers.target paths.target dbus.socket systemd-initctl.socket systemd-journald-audit.socket \
  systemd-remount-fs.service systemd-fsck-root.service swap.target systemd-tmpfiles-clean.timer \
  systemd-udevd.service systemd-udev-trigger.service systemd-udev-settle.service systemd-hwdb-update.service \
  getty.target e2scrub_reap.service ldconfig.service systemd-boot-system-token.service \
  systemd-journal-catalog-update.service systemd-update-done.service; do
  ln -sf /dev/null "$root/run/systemd/system.control/$u"
done
ip link set lo up
cd "$root"
mkdir -p .oldroot
pivot_root . .oldroot
umount -l /.oldroot
rmdir /.oldroot 2>/dev/null || true
export container=lodex-test
exec /lib/systemd/systemd --system --unit=test.target --log-target=console --show-status=no
