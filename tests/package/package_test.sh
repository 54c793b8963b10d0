#!/usr/bin/env bash
# The Debian package and "cmake --install" hold the same files: the three
# programs, the unit and its template for instances, the system user and
# directory, the settings file and the logrotate snippet (conffiles), the
# desktop entry and icon, the three manual pages, the copyright and the
# changelog. The package's dependencies are found (libc6, libsystemd0,
# prometheus-cpp); its maintainer scripts are there; the installed units
# pass systemd-analyze verify; lintian finds no error in the package.
#
#   package_test.sh BUILD_DIR CPACK CMAKE
set -euo pipefail
build=$1
cpack=$2
cmake=$3

work=$(mktemp -d /tmp/lodex_package.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

expected="etc/logrotate.d/winlodex
etc/winlodex/winlodexd.ini
usr/bin/lodex-node
usr/bin/winlodex
usr/lib/systemd/system/winlodexd.service
usr/lib/systemd/system/winlodexd@.service
usr/lib/sysusers.d/winlodex.conf
usr/lib/tmpfiles.d/winlodex.conf
usr/sbin/winlodexd
usr/share/applications/winlodex.desktop
usr/share/doc/winlodex/changelog.gz
usr/share/doc/winlodex/copyright
usr/share/icons/hicolor/scalable/apps/winlodex.svg
usr/share/man/man1/lodex-node.1.gz
usr/share/man/man1/winlodex.1.gz
usr/share/man/man8/winlodexd.8.gz"

# The package, built into a scratch directory so that the build tree keeps
# no package of a test run.
(cd "$build" && "$cpack" -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
deb=$(ls "$work"/cpack/winlodex_*.deb)
listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort)
[ "$listed" = "$expected" ] || fail "package files differ:
$(diff <(echo "$expected") <(echo "$listed"))"

control=$(dpkg-deb -f "$deb")
grep -q '^Package: winlodex$' <<<"$control" || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libsystemd0 libstdc++6 libqt6widgets6 libprometheus-cpp-pull; do
  grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = "/etc/logrotate.d/winlodex
/etc/winlodex/winlodexd.ini" ] || fail "conffiles: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no $script"
  sh -n "$work/control/$script" || fail "$script is no valid shell script"
done

# The same files from cmake --install into a prefix (the settings file in
# PREFIX/etc there, as for any prefix but /usr).
"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install"; }
installed=$(cd "$work/prefix" && find . -type f | sed 's|^\./||; s|^\([^e]\)|usr/\1|' | sort)
[ "$installed" = "$expected" ] || fail "cmake --install files differ:
$(diff <(echo "$expected") <(echo "$installed"))"
unit=$work/prefix/lib/systemd/system/winlodexd.service
grep -q "^ExecStart=$work/prefix/sbin/winlodexd --config $work/prefix/etc/winlodex/winlodexd.ini$" \
  "$unit" || fail "the unit does not start the installed daemon: $(grep ExecStart "$unit")"

grep -q "^ExecReload=$work/prefix/sbin/winlodexd --check-config --config $work/prefix/etc/winlodex/winlodexd.ini$" \
  "$unit" || fail "the reload does not check the settings first: $(grep ExecReload "$unit")"
template=$work/prefix/lib/systemd/system/winlodexd@.service
grep -q "^ExecStart=$work/prefix/sbin/winlodexd --config $work/prefix/etc/winlodex/%i.ini$" \
  "$template" || fail "the template does not read its instance's file: $(grep ExecStart "$template")"

if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify --man=no "$unit" || fail "systemd-analyze verify"
  cp "$template" "$work/winlodexd@test.service"
  systemd-analyze verify --man=no "$work/winlodexd@test.service" || fail "systemd-analyze verify (template)"
fi

if command -v lintian >/dev/null; then
  lintian --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1 || true
  if grep -q '^E: ' "$work/lintian.log"; then
    cat "$work/lintian.log" >&2
    fail "lintian finds errors"
  fi
  grep '^[WE]: ' "$work/lintian.log" || true
fi
echo "package and install hold the same $(wc -l <<<"$expected") files"
