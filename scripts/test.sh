#!/usr/bin/env bash
# Sets everything up, builds from scratch and runs the whole test suite:
# every test under AddressSanitizer and UndefinedBehaviorSanitizer, the tests
# that run several threads once more under ThreadSanitizer, and a short
# fuzzing run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

build() {  # build <dir> <sanitizers>
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTETHER_WERROR=ON -DTETHER_SANITIZE="$2" >/dev/null
  ninja -C "$1"
}

build build/asan "address,undefined"
ctest --test-dir build/asan -j $((jobs * 2)) --output-on-failure

build build/tsan "thread"
ctest --test-dir build/tsan -L threads -j $((jobs * 2)) --output-on-failure

# A short fuzzing run of each target (clang, libFuzzer, ASan and UBSan).
./scripts/fuzz.sh --ci
echo "test: all green"
