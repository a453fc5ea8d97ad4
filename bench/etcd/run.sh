#!/usr/bin/env bash
# Peer benchmark against etcd from Debian, side by side in one run with the same wrk settings, the
# same server CPUs and the data of both on the same disk:
# - PUT: POST /add/<key> of a small JSON object to random keys among 10,000 against tessaran with
#   storage_sync and storage_journal, and etcd's /v3/kv/put of the same document (etcd syncs every
#   write);
# - GET: GET /get/<key> of random keys against etcd's /v3/kv/range with serializable reads.
# Both stores hold every key before the first run. The servers run on SERVER_CPUS CPUs (2), wrk on
# the rest; rounds alternate the order; the summary gives medians over the rounds.
# Usage: bench/etcd/run.sh <build-dir>
#   (KEYS, CONNECTIONS, SECONDS_PER_RUN, PUT_ROUNDS, GET_ROUNDS, SERVER_CPUS, BENCH_DIR may be set;
#    BENCH_DIR is the parent of the private data directories, /var/tmp unless set, not a tmpfs)
set -euo pipefail

build_dir="$(cd "${1:?usage: run.sh <build-dir>}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
tessaran_bin="$build_dir/bin/tessaran"
etcd_bin=${ETCD:-/usr/bin/etcd}
keys=${KEYS:-10000}
connections=${CONNECTIONS:-64}
seconds=${SECONDS_PER_RUN:-8}
put_rounds=${PUT_ROUNDS:-3}
get_rounds=${GET_ROUNDS:-3}
bench_dir=${BENCH_DIR:-/var/tmp}

for tool in wrk taskset python3 curl "$etcd_bin" "$tessaran_bin"; do
  command -v "$tool" >/dev/null || { echo "bench/etcd: $tool is missing" >&2; exit 1; }
done

cpus=$(nproc)
if [ "$cpus" -lt 2 ]; then
  echo "bench/etcd: needs at least 2 CPUs" >&2
  exit 1
fi
default_server_cpus=2
[ "$cpus" -lt 4 ] && default_server_cpus=1
server_cpus=${SERVER_CPUS:-$default_server_cpus}
server_set="0-$((server_cpus - 1))"
client_set="$server_cpus-$((cpus - 1))"
client_threads=$((cpus - server_cpus))

# Synced writes on a memory file system would measure nothing.
case "$(stat -f -c %T "$bench_dir")" in
  tmpfs | ramfs)
    echo "bench/etcd: $bench_dir is a memory file system; set BENCH_DIR to a directory on disk" >&2
    exit 1
    ;;
esac
work=$(mktemp -d "$bench_dir/etcd_bench.XXXXXX")
pids=()
cleanup() {
  # A clean stop of the journal would first save every pending key; the stores are thrown away.
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/../lib.sh"

# "requests/s cpu-microseconds-per-request" of one wrk run; the arguments are the URL, the Lua
# script, the script's arguments after the key count (one word) and the pids of the server.
measure() {
  local url=$1 script=$2 operation=$3 before after report rate requests failed
  shift 3
  before=$(cpu_ticks "$@")
  # shellcheck disable=SC2086
  report=$(taskset -c "$client_set" wrk -t "$client_threads" -c "$connections" -d "${seconds}s" \
    -s "$script" "$url" -- "$keys" $operation)
  after=$(cpu_ticks "$@")
  failed=$(awk '/Non-2xx or 3xx responses:/ { print $NF } /Socket errors:/ { print }' <<< "$report")
  if [ -n "$failed" ]; then
    echo "bench/etcd: failed requests against $url: $failed" >&2
    exit 1
  fi
  rate=$(awk '/^Requests\/sec:/ { print $2 }' <<< "$report")
  requests=$(awk '/requests in/ { print $1 }' <<< "$report")
  awk -v r="$rate" -v n="$requests" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%s %.1f\n", r, t * 1e6 / hz / n }'
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

# tessaran, durable writes on.
tessaran_port=$(free_port)
write_tessaran_conf "$work/tessaran" "$tessaran_port" "storage_sync = true" "storage_journal = true"
run_tessaran "$tessaran_bin" "$work/tessaran"
tessaran_pid=$!
pids+=("$tessaran_pid")
wait_for_port "$tessaran_port" || { cat "$work/tessaran/stderr.txt" >&2; exit 1; }

# etcd, a single member on loopback, as Debian ships it otherwise.
etcd_port=$(free_port)
peer_port=$(free_port)
mkdir -p "$work/etcd"
taskset -c "$server_set" "$etcd_bin" --name bench --data-dir "$work/etcd/data" \
  --listen-client-urls "http://127.0.0.1:$etcd_port" \
  --advertise-client-urls "http://127.0.0.1:$etcd_port" \
  --listen-peer-urls "http://127.0.0.1:$peer_port" \
  --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" \
  --initial-cluster "bench=http://127.0.0.1:$peer_port" \
  --logger zap --log-outputs "$work/etcd/etcd.log" >"$work/etcd/stdout.txt" 2>&1 &
etcd_pid=$!
pids+=("$etcd_pid")
wait_for_port "$etcd_port" || { cat "$work/etcd/etcd.log" >&2; exit 1; }
for _ in $(seq 200); do
  curl -sf -X POST "http://127.0.0.1:$etcd_port/v3/kv/range" -d '{"key":"AA=="}' >/dev/null && break
  sleep 0.05
done

started=$(date +%s.%N)
python3 "$here/prefill.py" tessaran "$tessaran_port" "$keys"
python3 "$here/prefill.py" etcd "$etcd_port" "$keys"
# A read of the last key must find it, or the read runs would measure misses.
last=$(printf 'System_Name_%d' $((keys - 1)) | base64)
curl -sf -X POST "http://127.0.0.1:$etcd_port/v3/kv/range" \
  -d "{\"key\":\"$last\",\"serializable\":true}" | grep -q '"count":"1"' ||
  { echo "bench/etcd: etcd does not find System_Name_$((keys - 1))" >&2; exit 1; }
curl -sf "http://127.0.0.1:$tessaran_port/get/System_Name_$((keys - 1))" >/dev/null ||
  { echo "bench/etcd: tessaran does not find System_Name_$((keys - 1))" >&2; exit 1; }
awk -v s="$started" -v e="$(date +%s.%N)" -v n="$keys" \
  'BEGIN { printf "bench/etcd: %d keys stored in each, %.1f s\n", n, e - s }'
echo "bench/etcd: servers on CPUs $server_set, wrk -t$client_threads -c$connections" \
  "-d${seconds}s on CPUs $client_set, $keys keys, data in $bench_dir" \
  "($(stat -f -c %T "$bench_dir")); tessaran with storage_sync = true, storage_journal = true"

tessaran_url="http://127.0.0.1:$tessaran_port"
etcd_url="http://127.0.0.1:$etcd_port"
ours_rates=() ours_cpu=() theirs_rates=() theirs_cpu=() ratios=()
run_ours() {
  local rate cpu
  read -r rate cpu <<< "$(measure "$tessaran_url" "$here/../keys/$1" "" "$tessaran_pid")"
  ours_rates+=("$rate") ours_cpu+=("$cpu")
}
run_theirs() {
  local rate cpu
  read -r rate cpu <<< "$(measure "$etcd_url" "$here/kv.lua" "$1" "$etcd_pid")"
  theirs_rates+=("$rate") theirs_cpu+=("$cpu")
}
# Rounds of one kind, the order alternating: <rounds> <tessaran script> <etcd operation>.
rounds() {
  ours_rates=() ours_cpu=() theirs_rates=() theirs_cpu=() ratios=()
  for round in $(seq "$1"); do
    sync
    if ((round % 2 == 1)); then
      run_ours "$2"
      run_theirs "$3"
    else
      run_theirs "$3"
      run_ours "$2"
    fi
    ratios+=("$(ratio "${ours_rates[-1]}" "${theirs_rates[-1]}")")
    echo "  round $round: tessaran ${ours_rates[-1]}/s ${ours_cpu[-1]} us CPU/request," \
      "etcd ${theirs_rates[-1]}/s ${theirs_cpu[-1]} us CPU/request, ratio ${ratios[-1]}"
  done
  summary=("$(median "${ours_rates[@]}")" "$(median "${ours_cpu[@]}")"
    "$(median "${theirs_rates[@]}")" "$(median "${theirs_cpu[@]}")" "$(median "${ratios[@]}")")
}

echo "PUT: $put_rounds rounds, the order alternating"
rounds "$put_rounds" post.lua put
put_summary=("${summary[@]}")
echo "GET: $get_rounds rounds, the order alternating"
rounds "$get_rounds" get.lua range
get_summary=("${summary[@]}")

echo "medians:"
echo "PUT tessaran: ${put_summary[0]} requests/s, ${put_summary[1]} us server CPU per request"
echo "PUT etcd:     ${put_summary[2]} requests/s, ${put_summary[3]} us server CPU per request"
echo "PUT ratio tessaran/etcd, requests/s: ${put_summary[4]} (goal >= 2.00)"
echo "GET tessaran: ${get_summary[0]} requests/s, ${get_summary[1]} us server CPU per request"
echo "GET etcd:     ${get_summary[2]} requests/s, ${get_summary[3]} us server CPU per request" \
  "(serializable range)"
echo "GET ratio tessaran/etcd, requests/s: ${get_summary[4]}"
