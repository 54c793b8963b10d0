#!/usr/bin/env bash
# Installs what is missing, builds WinLodex and starts its window.
# Without a display the program runs offscreen: the server serves as usual
# (UDP port 4711 unless the settings say otherwise), and the terminal shows
# where it serves and its log; Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

cmake --preset default >/dev/null
cmake --build --preset default --target winlodex

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting WinLodex without a window (QT_QPA_PLATFORM=offscreen)."
  export QT_QPA_PLATFORM=offscreen
fi
exec build/bin/winlodex
