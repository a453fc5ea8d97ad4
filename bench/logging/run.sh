#!/usr/bin/env bash
# Runs the logging micro-benchmarks and prints the cost of a log entry against a raw write(2).
# Standard error is redirected so that the logger takes its plain layout.
set -euo pipefail
build="${1:-build}"
json="$(mktemp)"
trap 'rm -f "$json"' EXIT
"$build/bench/bench_logging" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=json >"$json" 2>/dev/null
python3 - "$json" <<'PY'
import json, sys
runs = {b["run_name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
entry, raw = runs["BM_PlainEntryToFile"], runs["BM_RawWriteBaseline"]
print(f"logging: plain entry to file {entry:.0f} ns, raw write(2) {raw:.0f} ns, ratio {entry / raw:.2f}")
PY
