#!/usr/bin/env bash
# Runs the benchmark scripts under bench/<unit>/ against the given build directory.
#   quick (make bench, the default): every comparison at a small size and with short runs, a few
#     minutes in all;
#   scale (make bench-scale): the large runs: vendrik and the loader at 100,000 and 1,000,000 files
#     (several GB of temporary files), the load scripts at their full length, and servers on a
#     highly available PostgreSQL (bench/pgcluster).
# Usage: bench/run.sh <build-dir> [quick|scale]
set -euo pipefail
build="${1:-build}"
mode="${2:-quick}"
here="$(cd "$(dirname "$0")" && pwd)"
case "$mode" in
  quick)
    export BENCH_SCALE=0
    export SECONDS_PER_RUN="${SECONDS_PER_RUN:-4}" GET_ROUNDS="${GET_ROUNDS:-2}"
    export POST_ROUNDS="${POST_ROUNDS:-2}" DURATION="${DURATION:-4s}" ROUNDS="${ROUNDS:-2}"
    export VENDRIK_BENCH_ROUNDS="${VENDRIK_BENCH_ROUNDS:-2}"
    scripts=("$here"/*/run.sh)
    ;;
  scale)
    export BENCH_SCALE=1
    scripts=("$here"/vendrik/run.sh "$here"/loader/run.sh "$here"/keys/run.sh "$here"/readwrite/run.sh
      "$here"/pgcluster/run.sh)
    ;;
  *)
    echo "usage: bench/run.sh <build-dir> [quick|scale]" >&2
    exit 2
    ;;
esac
status=0
for script in "${scripts[@]}"; do
  echo "== $(basename "$(dirname "$script")")"
  started=$(date +%s)
  bash "$script" "$build" || status=1
  echo "== $(basename "$(dirname "$script")"): $(($(date +%s) - started)) s"
done
exit $status
