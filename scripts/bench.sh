#!/usr/bin/env bash
# Builds both helpers in release mode and prints the benchmark table.
#   scripts/bench.sh [--quick] [--only PART] [--dir DIR]
# Downloads go to $BENCH_DIR (default build/release/bench-files), which must
# be on disk: a flush on a memory file system costs nothing.
# Where libgphoto2 is found, the helpers on it get rows of their own in the
# same run, their bodies behind the stand-in libusb.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTETHER_BUILD_TESTS=OFF >/dev/null
targets=(ebbrin dwellan tether-bench line-echo ptpsim-bench)
gphoto2=()
if ninja -C build/release -t targets all | grep '^ebbrin-gphoto2:' >/dev/null; then
  targets+=(ebbrin-gphoto2 dwellan-gphoto2 ptpsim_usb)
  gphoto2=(--ebbrin-gphoto2 build/release/ebbrin/ebbrin-gphoto2
           --dwellan-gphoto2 build/release/dwellan/dwellan-gphoto2 --simusb build/release/simusb)
fi
ninja -C build/release "${targets[@]}" >/dev/null
# The PTP bodies' memory under misbehaving hosts: a table of its own.
build/release/bench/ptpsim-bench "$@"
exec build/release/bench/tether-bench --ebbrin build/release/ebbrin/ebbrin \
  --dwellan build/release/dwellan/dwellan --echo build/release/bench/line-echo \
  "${gphoto2[@]}" --dir "${BENCH_DIR:-build/release/bench-files}" "$@"
