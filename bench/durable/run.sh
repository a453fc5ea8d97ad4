#!/usr/bin/env bash
# Durable writes, each figure beside a baseline measured in the same run on the same CPUs with the
# same client:
# - sync: POST of a small object to fresh keys against tessaran with storage_sync = true (no
#   journal), and durable_sync_loop writing files of the same size (write, fdatasync, rename,
#   directory fsync per file) with one thread per wrk connection. Rounds alternate the two sides.
# - history: in journal mode, POST to one key that already has HISTORY (10,000) revisions against
#   POST to fresh keys, on the same server, rounds alternating; with and without storage_sync.
# The servers run on the first half of the CPUs, wrk on the rest; medians over the rounds.
# Usage: bench/durable/run.sh <build-dir>   (CONNECTIONS, SECONDS_PER_RUN, ROUNDS may be set)
set -euo pipefail

build_dir="$(cd "${1:?usage: run.sh <build-dir>}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
tessaran_bin="$build_dir/bin/tessaran"
sync_loop_bin="$build_dir/bench/durable_sync_loop"
connections=${CONNECTIONS:-64}
seconds=${SECONDS_PER_RUN:-6}
rounds=${ROUNDS:-3}
history=${HISTORY:-10000}
parts=${PARTS:-sync history}

for tool in wrk taskset python3 "$tessaran_bin" "$sync_loop_bin"; do
  command -v "$tool" >/dev/null || { echo "bench/durable: $tool is missing" >&2; exit 1; }
done
cpus=$(nproc)
if [ "$cpus" -lt 2 ]; then
  echo "bench/durable: needs at least 2 CPUs" >&2
  exit 1
fi
server_cpus=${SERVER_CPUS:-$((cpus / 2))}
server_set="0-$((server_cpus - 1))"
client_set="$server_cpus-$((cpus - 1))"
client_threads=$((cpus - server_cpus))

# shellcheck source=bench/lib.sh
source "$here/../lib.sh"

# The work directory sits on the disk under test (not a tmpfs): TMPDIR decides.
work=$(mktemp -d "${TMPDIR:-/var/tmp}/durable_bench.XXXXXX")
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts tessaran on a fresh warehouse with the extra settings given as key=value arguments.
start_server() {
  local dir="$work/server$1" port
  shift
  local settings=() setting
  for setting in "$@"; do settings+=("${setting/=/ = }"); done
  port=$(free_port)
  write_tessaran_conf "$dir" "$port" "${settings[@]}"
  run_tessaran "$tessaran_bin" "$dir"
  server_pid=$!
  server_port=$port
  server_dir=$dir
  wait_for_port "$port" || { cat "$dir/stderr.txt" >&2; exit 1; }
}

stop_server() {
  kill "${1:--TERM}" "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# Requests/s of one wrk run: the URL, the Lua script and its arguments.
measure() {
  local url=$1 script=$2 report failed
  shift 2
  report=$(taskset -c "$client_set" wrk -t "$client_threads" -c "$connections" -d "${seconds}s" --timeout 20s \
    -s "$script" "$url" -- "$@")
  failed=$(awk '/Non-2xx or 3xx responses:/ { print $NF } /Socket errors:/ { print }' <<< "$report")
  if [ -n "$failed" ]; then
    echo "bench/durable: failed requests against $url: $failed" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ { print $2 }' <<< "$report"
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

average_node_file() {
  find "$1" -maxdepth 1 -name '*.json' -printf '%s\n' | awk '{ s += $1; n++ } END { print int(s / n) }'
}

echo "bench/durable: servers on CPUs $server_set, wrk -t$client_threads -c$connections" \
  "-d${seconds}s on CPUs $client_set, work directory on $(df --output=fstype "$work" | tail -1)"

run_sync() {
echo "sync: $rounds rounds, the order alternating"
ours=() theirs=() ratios=()
bytes=200
sync_tessaran() {
  start_server "$1" storage_sync=true
  ours+=("$(measure "http://127.0.0.1:$server_port" "$here/fresh.lua")")
  bytes=$(average_node_file "$server_dir/warehouse")
  stop_server
}
sync_baseline() {
  local out
  mkdir -p "$work/loop$1"
  out=$(taskset -c "$server_set" "$sync_loop_bin" "$work/loop$1" "$connections" "$seconds" "$bytes")
  theirs+=("$(awk '{ printf "%.2f", $1 * 1e9 / $2 }' <<< "$out")")
}
for round in $(seq "$rounds"); do
  sync
  if ((round % 2 == 1)); then
    sync_tessaran "s$round"
    sync_baseline "$round"
  else
    sync_baseline "$round"
    sync_tessaran "s$round"
  fi
  ratios+=("$(ratio "${ours[-1]}" "${theirs[-1]}")")
  echo "  round $round: tessaran ${ours[-1]} POST/s, sync loop ${theirs[-1]} files/s" \
    "($bytes bytes each), ratio ${ratios[-1]}"
done
echo "sync medians: tessaran $(median "${ours[@]}") POST/s, sync loop $(median "${theirs[@]}")" \
  "files/s, ratio $(median "${ratios[@]}") (goal >= 1.00)"
}

# One journal-mode server: the key `history` gets its revisions first, then both sides alternate.
run_history() {
  local sync_setting=$1 hot fresh
  start_server "h$sync_setting" storage_journal=true "storage_sync=$sync_setting"
  python3 "$here/prepare_history.py" "$server_port" history "$history"
  echo "history (storage_journal = true, storage_sync = $sync_setting): $rounds rounds," \
    "one key with $history revisions at the start against fresh keys"
  local ours=() theirs=() ratios=()
  for round in $(seq "$rounds"); do
    if ((round % 2 == 1)); then
      hot=$(measure "http://127.0.0.1:$server_port" "$here/one_key.lua" history)
      fresh=$(measure "http://127.0.0.1:$server_port" "$here/fresh.lua")
    else
      fresh=$(measure "http://127.0.0.1:$server_port" "$here/fresh.lua")
      hot=$(measure "http://127.0.0.1:$server_port" "$here/one_key.lua" history)
    fi
    ours+=("$hot") theirs+=("$fresh") ratios+=("$(ratio "$hot" "$fresh")")
    echo "  round $round: one key ${ours[-1]} POST/s, fresh keys ${theirs[-1]} POST/s," \
      "ratio ${ratios[-1]}"
  done
  echo "history medians (storage_sync = $sync_setting): one key $(median "${ours[@]}") POST/s," \
    "fresh keys $(median "${theirs[@]}") POST/s, ratio $(median "${ratios[@]}") (goal >= 0.80)"
  # A clean stop would first save every fresh key to its file; the store is thrown away.
  stop_server -KILL
}

for part in $parts; do
  case $part in
    sync) run_sync ;;
    history) run_history false; run_history true ;;
    *) echo "bench/durable: unknown part $part" >&2; exit 1 ;;
  esac
done
