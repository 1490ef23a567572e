#!/usr/bin/env bash
# Builds both helpers in release mode and prints the benchmark table.
#   scripts/bench.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTETHER_BUILD_TESTS=OFF >/dev/null
ninja -C build/release ebbrin dwellan tether-bench line-echo ptpsim-bench >/dev/null
# The PTP bodies' memory under misbehaving hosts: a table of its own.
build/release/bench/ptpsim-bench "$@"
exec build/release/bench/tether-bench --ebbrin build/release/ebbrin/ebbrin \
  --dwellan build/release/dwellan/dwellan --echo build/release/bench/line-echo "$@"
