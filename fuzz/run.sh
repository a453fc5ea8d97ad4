#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for FUZZ_SECONDS over its seeds in
# fuzz/corpus/<target>, FUZZ_JOBS targets side by side. Fails on any finding: a crash, a
# sanitizer report, a leak, a time-out or a failed property. Findings land in
# build-fuzz/artifacts/<target>/, the inputs found on the way in build-fuzz/corpus/<target>/.
#
#   fuzz/run.sh [target...]      FUZZ_SECONDS=60 FUZZ_JOBS=<cores> BUILD_DIR=build-fuzz
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-build-fuzz}
case $build in /*) ;; *) build=$root/$build ;; esac
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}

all=(json_canonical node_document http_request url settings rfc3339 flag number)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DTESSARAN_FUZZ=ON >/dev/null
cmake --build "$build" -j "${BUILD_JOBS:-$jobs}" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# Runs one target; its log is build-fuzz/logs/<target>.log.
run_one() {
  local target=$1
  local work=$build/corpus/$target artifacts=$build/artifacts/$target/ log=$build/logs/$target.log
  local dict=() seeds=$root/fuzz/corpus/$target
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  [ -f "$root/fuzz/dict/$target.dict" ] && dict=(-dict="$root/fuzz/dict/$target.dict")
  if "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts" "${dict[@]}" "$work" "$seeds" \
      >"$log" 2>&1; then
    echo "fuzz: $target: $(summary "$log")"
  else
    echo "fuzz: $target: FINDING (see $log, inputs in $artifacts)"
    tail -n 40 "$log"
    return 1
  fi
}

# The last status line of a run: executions, coverage and features, and the speed.
summary() {
  local line runs speed
  line=$(grep -E '^#[0-9]+' "$1" | tail -n 1 || true)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$1")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$1")
  echo "runs $runs, $speed exec/s, $(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[^ ]+' <<<"$line")"
}

failed=0
running=0
for target in "${targets[@]}"; do
  run_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
