#!/usr/bin/env bash
# The long soak: both helpers, each through at least 2,000 shutter releases
# under random faults, built in release mode; prints the counts of each run.
# Then both helpers on libgphoto2 (where it is built), each through
# SOAK_GPHOTO2_RELEASES releases (default 400: a release there takes 0.1 to
# 0.3 s, faults included) with the same seed.
#   scripts/soak.sh [releases-per-helper]
# SOAK_SEED=<n> repeats a run's sequence of actions and faults (the seed is
# printed at the start); SOAK_CALM sets the length of Ebbrin's fault-free
# stretch that fills its item table to the bound (default 1600);
# SOAK_BUILD_DIR the build directory (default build/soak); SOAK_TRACE=1 shows
# every line between host, helper and simulated body on standard error;
# SOAK_FAULTS keeps only the named ones of Ebbrin's switchable faults (a
# comma-separated list, or "none"; all are on by default).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

releases=${1:-${SOAK_RELEASES:-2000}}
seed=${SOAK_SEED:-$(date +%s)}
build=${SOAK_BUILD_DIR:-build/soak}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTETHER_SANITIZE= >/dev/null
ninja -C "$build" soak_tests >/dev/null
gphoto2=0
if ninja -C "$build" -t targets all | grep -q '^gphoto2_soak_tests:'; then
  ninja -C "$build" gphoto2_soak_tests >/dev/null
  gphoto2=1
fi

echo "soak: seed $seed, $releases releases per helper (repeat with SOAK_SEED=$seed)"
status=0
SOAK_SEED=$seed SOAK_RELEASES=$releases SOAK_CALM=${SOAK_CALM:-1600} \
  "$build/tests/soak/soak_tests" --gtest_filter='*Soak.*' || status=$?
if [ "$gphoto2" = 1 ]; then
  gp_releases=${SOAK_GPHOTO2_RELEASES:-400}
  echo "soak on libgphoto2: seed $seed, $gp_releases releases per helper (SOAK_GPHOTO2_RELEASES)"
  SOAK_SEED=$seed SOAK_RELEASES=$gp_releases \
    "$build/tests/soak/gphoto2_soak_tests" --gtest_filter='*GphotoSoak.*' || status=$?
fi
exit $status
