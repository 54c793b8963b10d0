#!/usr/bin/env bash
# Installs what is missing, builds WinLodex and starts its window.
# Without a display the program runs offscreen: the server still serves UDP
# port 4711, and its log goes to the log file if the settings name one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

cmake --preset default >/dev/null
cmake --build --preset default --target winlodex

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting WinLodex without a window (QT_QPA_PLATFORM=offscreen); settings in build/bin/winlodex.ini."
  export QT_QPA_PLATFORM=offscreen
fi
exec build/bin/winlodex
