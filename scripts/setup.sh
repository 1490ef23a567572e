#!/usr/bin/env bash
# Installs everything the build and the tests need from the distribution.
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

packages=(
  g++ clang cmake ninja-build pkg-config
  nlohmann-json3-dev libusb-1.0-0-dev libjpeg-dev
  libgtest-dev libgmock-dev libclang-rt-dev
  libmicrohttpd-dev libpng-dev chromium
  libgphoto2-dev gphoto2
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
