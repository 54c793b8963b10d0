#!/usr/bin/env bash
# Draws docs/winlodex.png: the window in use (a path map, three peers that
# sent their SYNC, a message from a station in the console), shown on its
# Peers tab and on its Path Map tab. Needs no display.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

cmake --preset default >/dev/null
cmake --build --preset default --target winlodex-screenshot
mkdir -p docs
QT_QPA_PLATFORM=offscreen build/bin/winlodex-screenshot docs/winlodex.png
echo "Wrote docs/winlodex.png"
