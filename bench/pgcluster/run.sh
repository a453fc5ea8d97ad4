#!/usr/bin/env bash
# Servers on a highly available PostgreSQL: reads through 1, 2 and 4 servers, writes against one
# PostgreSQL, the unavailability window of a failover (see scale.py). make bench runs it short.
# Usage: bench/pgcluster/run.sh <build-dir>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ "${BENCH_SCALE:-0}" = 0 ]; then
  export KEYS="${KEYS:-1000}" SECONDS_PER_RUN="${SECONDS_PER_RUN:-4}" ROUNDS="${ROUNDS:-1}" FAILOVERS="${FAILOVERS:-1}"
fi
for tool in wrk taskset python3; do
  command -v "$tool" >/dev/null || { echo "bench/pgcluster: $tool is missing" >&2; exit 1; }
done
exec python3 -u "$here/scale.py" "${1:?usage: run.sh <build-dir>}"
