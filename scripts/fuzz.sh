#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, then fuzzes each target in turn.
#
#   scripts/fuzz.sh                   every target for 60 s
#   scripts/fuzz.sh --ci              about 60 s in all, split by target weight
#   scripts/fuzz.sh --long            every target for an hour, value profiling on
#   scripts/fuzz.sh -t 300 dwellan_lines
#                                     one target for 300 s
#   scripts/fuzz.sh --merge           after the runs, add the inputs that reach
#                                     new code to the seed corpora (fuzz/corpus)
#   scripts/fuzz.sh ... -- FLAGS      pass further flags to libFuzzer
#
# Targets: ebbrin_commands, dwellan_lines, ebbrin_options, liveview_requests,
# ptpip_packets, gphoto2_event_text.
# Each run starts from the seeds in fuzz/corpus/<target> and keeps what it
# finds in <build>/work/<target>. A crash, a sanitizer report or a broken invariant
# stops that target's run; the input is kept in <build>/crashes/<target>/, the
# remaining targets still run and the script exits 1. Replay a kept input with
#   TETHER_FUZZ_SHOW=1 <build>/<target>_fuzzer <input>
# (TETHER_FUZZ_SHOW prints the lines the helper wrote)
# and, once reported, copy it into fuzz/regressions/<target>/ so the replay
# tests (tests/fuzz) run it on every build.
#
# Environment: FUZZ_BUILD_DIR (default build/fuzz), CC and CXX (default clang).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mode=default
seconds=""
merge=0
targets=()
passed=()
while (($#)); do
  case "$1" in
    --) shift; passed=("$@"); break ;;
    --ci) mode=ci ;;
    --long) mode=long ;;
    --merge) merge=1 ;;
    -t) shift; seconds=${1:?"-t needs a number of seconds"} ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 0 ;;
    -*) echo "fuzz: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done

all=(ebbrin_commands dwellan_lines ebbrin_options liveview_requests ptpip_packets gphoto2_event_text)
((${#targets[@]})) || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [[ " ${all[*]} " == *" $t "* ]] || { echo "fuzz: unknown target $t (${all[*]})" >&2; exit 2; }
done

# Share of the --ci budget: the command paths do the most per input.
declare -A weight=([ebbrin_commands]=30 [dwellan_lines]=20 [ebbrin_options]=10 [liveview_requests]=10 [ptpip_packets]=10 [gphoto2_event_text]=5)
declare -A maxlen=([ebbrin_commands]=4096 [dwellan_lines]=4096 [ebbrin_options]=1024 [liveview_requests]=4096 [ptpip_packets]=4096 [gphoto2_event_text]=256)
declare -A dict=([ebbrin_commands]=commands [dwellan_lines]=commands [ebbrin_options]=options [liveview_requests]=liveview [ptpip_packets]=ptpip [gphoto2_event_text]=gphoto2)

seconds_for() {  # seconds_for <target>
  if [[ -n $seconds ]]; then echo "$seconds"; return; fi
  case "$mode" in
    ci) local total=0 w
        for w in "${weight[@]}"; do total=$((total + w)); done
        echo $((weight[$1] * 60 / total)) ;;
    long) echo 3600 ;;
    *) echo 60 ;;
  esac
}

build=$(realpath -m "${FUZZ_BUILD_DIR:-build/fuzz}")
cc=${CC:-clang}
cxx=${CXX:-clang++}
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
ninja -C "$build" "${targets[@]/%/_fuzzer}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for t in "${targets[@]}"; do
  work="$build/work/$t"
  crashes="$build/crashes/$t"
  mkdir -p "$work" "$crashes"
  secs=$(seconds_for "$t")
  extra=()
  [[ $mode == long ]] && extra+=(-use_value_profile=1)
  echo "fuzz: $t for ${secs}s"
  # The harness works in a scratch directory of its own, so every path given
  # to libFuzzer is absolute.
  if ! "$build/${t}_fuzzer" "$work" "$root/fuzz/corpus/$t" \
      -dict="$root/fuzz/dict/${dict[$t]}.dict" -max_len="${maxlen[$t]}" \
      -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$crashes/" -print_final_stats=1 "${extra[@]}" "${passed[@]}" \
      >"$build/$t.log" 2>&1; then
    failed+=("$t")
    echo "fuzz: $t FAILED; last lines of $build/$t.log:" >&2
    tail -n 40 "$build/$t.log" >&2
    echo "fuzz: kept input(s):" >&2
    ls -1t "$crashes"/* 2>/dev/null | head -n 5 >&2 || true
    continue
  fi
  grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$build/$t.log" | sed "s/^/fuzz: $t /" || true
  if ((merge)); then
    "$build/${t}_fuzzer" -merge=1 -max_len="${maxlen[$t]}" "$root/fuzz/corpus/$t" "$work" \
      >"$build/$t.merge.log" 2>&1
    echo "fuzz: merged into fuzz/corpus/$t"
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: failures in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: no crash"
