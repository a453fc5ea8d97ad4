#!/usr/bin/env bash
# Canonical encoding of a 1 KB object against Boost.JSON parse + serialize of the same bytes.
# Usage: bench/json/run.sh <build-dir>
set -euo pipefail
build="${1:?usage: $0 <build-dir>}"
binary="$build/bench/bench_json"
results="$(mktemp)"
trap 'rm -f "$results"' EXIT
"$binary" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=csv >"$results" 2>/dev/null
python3 - "$results" <<'PY'
import csv, sys
rows = [r for r in csv.reader(open(sys.argv[1])) if r and r[0].endswith("_median")]
times = {r[0][: -len("_median")]: float(r[3]) for r in rows}
for name, ns in times.items():
    print(f"{name:24s} {ns:10.1f} ns")
ours, baseline = times["CanonicaliseObject"], times["BoostParseSerialize"]
print(f"ratio CanonicaliseObject / BoostParseSerialize = {ours / baseline:.2f} (goal <= 1.5)")
PY
