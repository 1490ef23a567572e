#!/usr/bin/env bash
# Sets everything up, builds the helpers and runs the main job against the
# simulated camera bodies.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTETHER_BUILD_TESTS=OFF >/dev/null
ninja -C build/release dwellan >/dev/null

echo "== Dwellan against the default simulated world: a short host session"
printf '%s\n' '{"id":1,"cmd":"listDevices"}' '{"id":2,"cmd":"shutdown"}' \
  | build/release/dwellan/dwellan
echo "== Dwellan exited with status $?"
