#!/usr/bin/env bash
# The journal's bound under load: POST to fresh keys (every record a new node file for the saver)
# in journal mode for SECONDS_OF_LOAD seconds, the journal files' size sampled twice a second;
# then either a clean stop (SIGTERM, timed until the process ended) or kill -9 and a new start
# (timed until it listens). LOADED=1 adds one CPU-bound process per server CPU, at the server's
# priority, for the whole run. Several binaries may be given (a baseline beside the build under
# test); each runs the same load in turn.
# Usage: bench/durable/bound.sh <tessaran-binary>...   (SECONDS_OF_LOAD, CONNECTIONS, SYNC,
#   LOADED, STOP=term|kill, EXTRA="key=value ..." may be set)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
[ $# -ge 1 ] || { echo "usage: bound.sh <tessaran-binary>..." >&2; exit 2; }
load_seconds=${SECONDS_OF_LOAD:-60}
connections=${CONNECTIONS:-64}
sync_setting=${SYNC:-true}
loaded=${LOADED:-0}
stop=${STOP:-term}
read -ra extra <<< "${EXTRA:-}"

for tool in wrk taskset python3 "$@"; do
  command -v "$tool" >/dev/null || { echo "bench/durable: $tool is missing" >&2; exit 1; }
done
cpus=$(nproc)
server_cpus=${SERVER_CPUS:-$((cpus / 2))}
server_set="0-$((server_cpus - 1))"
client_set="$server_cpus-$((cpus - 1))"
client_threads=$((cpus - server_cpus))

# shellcheck source=bench/lib.sh
source "$here/../lib.sh"

work=$(mktemp -d "${TMPDIR:-/var/tmp}/bound_bench.XXXXXX")
server_pid="" hogs=() sampler=""
cleanup() {
  set +e
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null
  for hog in "${hogs[@]}"; do kill "$hog" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

# The journal files are one run of consecutive generations, looked up by name: a listing of a
# directory that holds millions of node files takes seconds, while journal files come and go, and
# its sizes would add up files of different moments. (A file the saver removes meanwhile is not
# counted.)
journal_bytes() {
  local n=1 names=()
  while [ ! -e "$1/.journal-$n" ] && [ "$n" -lt 100000 ]; do n=$((n + 1)); done
  while [ -e "$1/.journal-$n" ]; do names+=("$1/.journal-$n"); n=$((n + 1)); done
  [ ${#names[@]} -gt 0 ] || { echo 0; return; }
  { stat -c %s "${names[@]}" 2>/dev/null || true; } | awk '{ s += $1 } END { print s + 0 }'
}

# Seconds (with fractions) since the epoch.
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

start_hogs() {
  local cpu
  for cpu in $(seq 0 $((server_cpus - 1))); do
    taskset -c "$cpu" sh -c 'while :; do :; done' &
    hogs+=($!)
  done
}

run_one() {
  local bin=$1 name=$2 dir="$work/$2" port settings=() setting
  port=$(free_port)
  for setting in storage_journal=true "storage_sync=$sync_setting" "${extra[@]}"; do
    settings+=("${setting/=/ = }")
  done
  write_tessaran_conf "$dir" "$port" "${settings[@]}"
  run_tessaran "$bin" "$dir"
  server_pid=$!
  wait_for_port "$port" || { cat "$dir/stderr.txt" >&2; exit 1; }
  (
    highest=0
    while :; do
      size=$(journal_bytes "$dir/warehouse")
      ((size > highest)) && highest=$size && echo "$highest" > "$dir/highest"
      sleep 0.5
    done
  ) &
  sampler=$!
  local rate files size client
  # With STOP=kill the server is killed a second before the load ends, at the journal's limit.
  taskset -c "$client_set" wrk -t "$client_threads" -c "$connections" -d "${load_seconds}s" \
    --timeout 60s -s "$here/fresh.lua" "http://127.0.0.1:$port" > "$dir/wrk.txt" &
  client=$!
  if [ "$stop" = kill ]; then
    sleep $((load_seconds - 1))
    files=$(find "$dir/warehouse" -maxdepth 1 -name '.journal-*' | wc -l)
    size=$(journal_bytes "$dir/warehouse")
    kill -KILL "$server_pid"
  fi
  wait "$client" || true
  rate=$(awk '/^Requests\/sec:/ { print $2 }' "$dir/wrk.txt")
  if [ "$stop" = term ]; then
    files=$(find "$dir/warehouse" -maxdepth 1 -name '.journal-*' | wc -l)
    size=$(journal_bytes "$dir/warehouse")
  fi
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  sampler=""
  local highest started
  highest=$(cat "$dir/highest" 2>/dev/null || echo 0)
  started=$(now)
  if [ "$stop" = term ]; then
    kill -TERM "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
    echo "$name: $rate POST/s; journal at the end $files files $((size >> 10)) KiB, highest" \
      "$((highest >> 10)) KiB; clean stop $(elapsed "$started") s (5 s of it the fixed pause)"
    return
  fi
  wait "$server_pid" 2>/dev/null || true
  started=$(now)
  run_tessaran "$bin" "$dir"
  server_pid=$!
  for _ in $(seq 6000); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "$name: $rate POST/s; journal at the kill $files files $((size >> 10)) KiB, highest" \
    "$((highest >> 10)) KiB; start after kill -9 listened after $(elapsed "$started") s"
  kill -TERM "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

echo "bench/durable/bound: servers on CPUs $server_set, wrk -t$client_threads -c$connections" \
  "-d${load_seconds}s on CPUs $client_set, storage_sync=$sync_setting, loaded=$loaded, stop=$stop," \
  "on $(df --output=fstype "$work" | tail -1)"
[ "$loaded" = 1 ] && start_hogs
index=0
for bin in "$@"; do
  index=$((index + 1))
  run_one "$bin" "$index-$(basename "$bin")"
done
