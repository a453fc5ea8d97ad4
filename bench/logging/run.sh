#!/usr/bin/env bash
# Runs the logging micro-benchmarks and prints the cost of a log entry against a raw write(2),
# from one thread and from many at once. Standard error is redirected so that the logger takes
# its plain layout.
set -euo pipefail
build="${1:-build}"
json="$(mktemp)"
trap 'rm -f "$json"' EXIT
"$build/bench/bench_logging" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=json >"$json" 2>/dev/null
python3 - "$json" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
for threads in (1, 8, 16):
    entry = runs[f"BM_PlainEntryToFile/real_time/threads:{threads}"]
    raw = runs[f"BM_RawWriteBaseline/real_time/threads:{threads}"]
    print(f"logging, {threads:2} threads: plain entry to file {entry['items_per_second'] / 1e6:.2f} M/s, "
          f"raw write(2) {raw['items_per_second'] / 1e6:.2f} M/s, "
          f"ratio {entry['items_per_second'] / raw['items_per_second']:.2f}")
PY
