#!/usr/bin/env bash
# Benchmark of vendrik: the tool writes 10,000 (with BENCH_SCALE=1 100,000 and 1,000,000) node
# files into a fresh temporary directory, side by side with raw_write_loop, which writes the same
# bytes to the same names with a bare open/write/close loop. Prints the rates and the ratio tool/baseline of every
# round (the order of the two alternates) and the medians per size.
# Usage: bench/vendrik/run.sh <build-dir>
#   VENDRIK_BENCH_ROUNDS        rounds of 100,000 files (default 3)
#   VENDRIK_BENCH_LARGE_ROUNDS  rounds of 1,000,000 files (default 1)
#   VENDRIK_BENCH_DIR           where the temporary directories go (default $TMPDIR or /tmp);
#                               /dev/shm leaves out the disk and shows the tool's own costs
set -euo pipefail

build="$(cd "${1:?usage: run.sh <build-dir>}" && pwd)"
small_rounds="${VENDRIK_BENCH_ROUNDS:-3}"
large_rounds="${VENDRIK_BENCH_LARGE_ROUNDS:-1}"
# BENCH_SCALE=1 (make bench-scale) writes 100,000 and 1,000,000 files; otherwise 10,000.
sizes=(10000)
if [ "${BENCH_SCALE:-0}" = 1 ]; then
    sizes=(100000 1000000)
fi
cmake --build "$build" --target vendrik vendrik_raw_write_loop >/dev/null
vendrik="$build/bin/vendrik"
raw="$build/bench/vendrik_raw_write_loop"

work="$(mktemp -d "${VENDRIK_BENCH_DIR:-${TMPDIR:-/tmp}}/vendrik_bench.XXXXXX")"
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

# Each run starts from an empty file system state of its own: the files of the run before are
# removed and flushed first, so that neither side pays for the other's files.
timed() {  # <raw|vendrik> <dir> <count>
    rm -rf "$work/raw" "$work/tool"
    mkdir "$2"
    sync
    "run_$1" "$2" "$3"
}

# Names and contents of every file of a directory, to check that both sides wrote the same.
fingerprint() {
    python3 -c '
import hashlib, os, sys
digest = hashlib.sha256()
for name in sorted(os.listdir(sys.argv[1])):
    with open(os.path.join(sys.argv[1], name), "rb") as f:
        digest.update(name.encode() + b"\0" + f.read() + b"\0")
print(digest.hexdigest())' "$1"
}

report() {  # <files> <label> <raw seconds> <vendrik seconds>: rates and tool/baseline ratio
    python3 -c '
import sys
n, label, r, t = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
print(f"{n:<10} {label:>6} {n / r:14.0f} {n / t:14.0f} {r / t:8.3f}")' "$@"
}

median() { python3 -c 'import statistics, sys; print(statistics.median(float(v) for v in sys.argv[1:]))' "$@"; }

echo "files in $work"
printf '%-10s %6s %14s %14s %8s\n' files round "raw files/s" "vendrik f/s" tool/raw
for count in "${sizes[@]}"; do
    rounds=$small_rounds
    ((count <= 100000)) || rounds=$large_rounds
    raw_times=()
    tool_times=()
    ratios=()
    fingerprints=()
    for ((round = 1; round <= rounds; round++)); do
        verify=$((round == 1 && count <= 100000))
        for side in $( ((round % 2 == 1)) && echo raw vendrik || echo vendrik raw); do
            dir="$work/raw"
            [[ $side == vendrik ]] && dir="$work/tool"
            seconds="$(timed "$side" "$dir" "$count")"
            if [[ $side == raw ]]; then r=$seconds; else t=$seconds; fi
            ((verify)) && fingerprints+=("$(fingerprint "$dir")")
        done
        if ((verify)) && [[ "${fingerprints[0]}" != "${fingerprints[1]}" ]]; then
            echo "vendrik and the baseline wrote different files" >&2
            exit 1
        fi
        raw_times+=("$r")
        tool_times+=("$t")
        ratios+=("$(python3 -c 'import sys; print(float(sys.argv[1]) / float(sys.argv[2]))' "$r" "$t")")
        report "$count" "$round" "$r" "$t"
    done
    report "$count" median "$(median "${raw_times[@]}")" "$(median "${tool_times[@]}")"
    printf '%s files: median tool/raw rate ratio of the rounds %.3f\n' "$count" "$(median "${ratios[@]}")"
done
