#!/usr/bin/env bash
# Key store figures: encoding a node of 100 revisions against Boost.JSON serialising the same
# document and a plain copy of its bytes, node ID derivation against a bare MD5, and the resident
# memory of one million injected nodes, and a page of 100 keys from the name index against the tree
# report on one million keys.
# Usage: bench/bTreeHandling/run.sh <build-dir>
set -euo pipefail
build="${1:?usage: $0 <build-dir>}"
results="$(mktemp)"
trap 'rm -f "$results"' EXIT
"$build/bench/bench_bTreeHandling" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=csv >"$results" 2>/dev/null
python3 - "$results" <<'PY'
import csv, sys
rows = [r for r in csv.reader(open(sys.argv[1])) if r and r[0].endswith("_median")]
times = {r[0][: -len("_median")]: float(r[3]) for r in rows}
for name, ns in times.items():
    print(f"{name:28s} {ns:10.1f} ns")
marshal = times["MarshalNode100Revisions"]
print(f"ratio Marshal / BoostSerialize = {marshal / times['BoostSerialize100Revisions']:.2f}")
print(f"ratio Marshal / CopyDocumentBytes = {marshal / times['CopyDocumentBytes']:.2f}")
print(f"ratio NewKeyContext / BareMd5 = {times['NewKeyContext'] / times['BareMd5']:.2f}")
PY
"$build/bench/bench_bTreeHandling_memory" 1000000 | python3 -c '
import sys
fields = sys.stdin.read().split()
values = dict(zip(fields[0::2], fields[1::2]))
per_node = float(values["bytes_per_node"])
print(f"resident bytes per node (1M injected nodes) = {per_node:.1f} (goal < 350)")
'
"$build/bench/bench_bTreeHandling_listing" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=csv >"$results" 2>/dev/null
python3 - "$results" <<'PY'
import csv, sys
rows = [r for r in csv.reader(open(sys.argv[1])) if r and r[0].endswith("_median")]
scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
times = {r[0][: -len("_median")]: float(r[3]) * scale[r[4]] for r in rows}
for name, ns in times.items():
    print(f"{name:28s} {ns:14.1f} ns")
page = times["ListKeysPage100"]
print(f"ratio TreeReport / ListKeysPage100 (1M keys) = {times['TreeReport'] / page:.0f}")
link = times["LinkMillionLoaderOrder/iterations:1"]
print(f"ratio EnableIndexMillion / LinkMillionLoaderOrder = {times['EnableIndexMillion/iterations:1'] / link:.2f}")
PY
