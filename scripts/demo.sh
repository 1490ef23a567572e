#!/usr/bin/env bash
# Sets everything up, builds the helpers and runs the main job: both helpers
# started as the host application starts them, against the simulated bodies,
# each firing one picture from the app and one from the body's own button.
# The four JPEGs land in photos/canon and photos/sony inside the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTETHER_BUILD_TESTS=OFF >/dev/null
ninja -C build/release ebbrin dwellan tether-demo tether-sim >/dev/null
exec build/release/tools/tether-demo --ebbrin build/release/ebbrin/ebbrin \
  --dwellan build/release/dwellan/dwellan --photos photos "$@"
