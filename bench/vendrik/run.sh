#!/usr/bin/env bash
# Scale benchmark of vendrik: the tool writes 100,000 and 1,000,000 node files into a fresh
# temporary directory, side by side with raw_write_loop, which writes the same bytes to the same
# names with a bare open/write/close loop. Prints the rates and the ratio tool/baseline per size
# (best of several rounds, the order of the two alternating between rounds).
# Usage: bench/vendrik/run.sh <build-dir>   (rounds: VENDRIK_BENCH_ROUNDS, default 3)
set -euo pipefail

build="$(cd "${1:?usage: run.sh <build-dir>}" && pwd)"
rounds="${VENDRIK_BENCH_ROUNDS:-3}"
cmake --build "$build" --target vendrik vendrik_raw_write_loop >/dev/null
vendrik="$build/bin/vendrik"
raw="$build/bench/vendrik_raw_write_loop"

work="$(mktemp -d "${TMPDIR:-/tmp}/vendrik_bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Seconds of a duration as the tool's summary line writes it (1m2.5s, 850.25ms, 42.0317s).
to_seconds() {
    python3 -c '
import re, sys
units = {"h": 3600, "m": 60, "s": 1, "ms": 1e-3, "\u00b5s": 1e-6, "ns": 1e-9}
parts = re.findall(r"([0-9.]+)(h|ms|\u00b5s|ns|m|s)", sys.argv[1])
print(sum(float(v) * units[u] for v, u in parts))' "$1"
}

run_raw() {  # <dir> <count> -> seconds of the write loop
    local out
    out="$("$raw" "$1" "$2")"
    python3 -c 'import sys; print(int(sys.argv[1].split()[1]) / 1e9)' "$out"
}

run_vendrik() {  # <dir> <count> -> seconds the tool reports for its run
    local out
    out="$("$vendrik" -target "$1" -objects "$2")"
    [[ "$out" =~ ^([0-9]+)\ generic\ JSON\ objects\ were\ generated\ in\ ([^ ]+)\ and ]] || {
        echo "unexpected summary: $out" >&2
        exit 1
    }
    [[ "${BASH_REMATCH[1]}" == "$2" ]] || { echo "tool wrote ${BASH_REMATCH[1]} of $2" >&2; exit 1; }
    to_seconds "${BASH_REMATCH[2]}"
}

timed() {  # <raw|vendrik> <dir> <count>
    rm -rf "$2"
    mkdir "$2"
    sync
    "run_$1" "$2" "$3"
}

report() {  # <files> <label> <raw seconds> <vendrik seconds>: rates and tool/baseline ratio
    python3 -c '
import sys
n, label, r, t = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
print(f"{n:<10} {label:>6} {n / r:14.0f} {n / t:14.0f} {r / t:8.3f}")' "$@"
}

best() { python3 -c 'import sys; print(min(float(v) for v in sys.argv[1:]))' "$@"; }

printf '%-10s %6s %14s %14s %8s\n' files round "raw files/s" "vendrik f/s" ratio
for count in 100000 1000000; do
    raw_times=()
    tool_times=()
    for ((round = 1; round <= rounds; round++)); do
        if ((round % 2 == 1)); then
            r="$(timed raw "$work/raw" "$count")"
            t="$(timed vendrik "$work/tool" "$count")"
        else
            t="$(timed vendrik "$work/tool" "$count")"
            r="$(timed raw "$work/raw" "$count")"
        fi
        if ((round == 1 && count <= 100000)); then
            diff -rq "$work/raw" "$work/tool" >/dev/null || { echo "outputs differ" >&2; exit 1; }
        fi
        rm -rf "$work/raw" "$work/tool"
        raw_times+=("$r")
        tool_times+=("$t")
        report "$count" "$round" "$r" "$t"
    done
    r="$(best "${raw_times[@]}")"
    t="$(best "${tool_times[@]}")"
    report "$count" best "$r" "$t"
done
