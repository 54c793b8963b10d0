#!/usr/bin/env bash
# Writes the documentation of the settings keys into the tree from the
# programs' one table of keys (src/app/settings_keys.cc), through settings-doc:
# the shipped settings file dist/winlodexd.ini whole, and the parts between
# the marker lines of docs/man/winlodexd.8.scd and README.md.
#
#   scripts/settings-docs.sh [--check] [SETTINGS_DOC]
#
# --check changes nothing and fails when a file differs from what the table
# gives (the test settings_docs runs it). SETTINGS_DOC: the built tool
# (default build/bin/settings-doc, built when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
check=false
if [ "${1:-}" = --check ]; then check=true; shift; fi
tool=${1:-build/bin/settings-doc}
if [ ! -x "$tool" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target settings-doc >/dev/null
fi

work=$(mktemp -d /tmp/lodex_settings_docs.XXXXXX)
trap 'rm -rf "$work"' EXIT

# replace FILE BEGIN END PART: FILE with the lines between the marker lines
# BEGIN and END (kept) replaced by PART, into $work/out.
replace() {
  awk -v begin="$2" -v end="$3" -v part="$4" '
    $0 == begin { print; while ((getline line < part) > 0) print line; skipping = 1; next }
    $0 == end { skipping = 0 }
    !skipping { print }' "$1" >"$work/out"
  grep -qxF "$2" "$1" && grep -qxF "$3" "$1" || { echo "$1: marker lines missing" >&2; exit 1; }
}

status=0
# update TARGET NEW: takes NEW for TARGET, or with --check reports a difference.
update() {
  if cmp -s "$1" "$2"; then return; fi
  if $check; then
    echo "$1 differs from the table of keys (run scripts/settings-docs.sh):" >&2
    diff -u "$1" "$2" >&2 || true
    status=1
  else
    cp "$2" "$1"
    echo "wrote $1"
  fi
}

"$tool" --ini >"$work/ini"
update dist/winlodexd.ini "$work/ini"

"$tool" --man >"$work/man"
replace docs/man/winlodexd.8.scd "; settings-keys begin" "; settings-keys end" "$work/man"
cp "$work/out" "$work/man.scd"
update docs/man/winlodexd.8.scd "$work/man.scd"

"$tool" --readme >"$work/readme"
replace README.md "<!-- settings-keys begin -->" "<!-- settings-keys end -->" "$work/readme"
cp "$work/out" "$work/README.md"
update README.md "$work/README.md"
exit $status
