#!/usr/bin/env bash
# Installs the Debian packages WinLodex needs to build, test and run, when missing.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

packages=(
  build-essential g++ clang cmake ninja-build pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  qt6-base-dev libgl-dev xvfb xauth
  libclang-rt-14-dev
  libsystemd-dev scdoc dpkg-dev
  nlohmann-json3-dev
  prometheus-cpp-dev python3 python3-prometheus-client
  lintian
  systemd iproute2 util-linux
  dosfstools fusefat
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "Need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
