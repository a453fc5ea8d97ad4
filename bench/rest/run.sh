#!/usr/bin/env bash
# The REST interface against the key routes on one server and one store of 10,000 keys (written
# by vendrik, loaded at start-up): GET <api>keys/<key> against GET /get/<key>, and PUT
# <api>keys/<key> against POST /add/<key>, of random keys, with the same wrk settings and the
# same server CPUs. Rounds alternate which side goes first; the summary gives medians over the
# rounds of the per-round ratios REST/key routes (goal: at least 0.95 each). The writes of the two
# sides go to two halves of the keys, so that neither meets node files the other has grown.
# Usage: bench/rest/run.sh <build-dir>   (KEYS, CONNECTIONS, SECONDS_PER_RUN, ROUNDS, SERVER_CPUS)
set -euo pipefail

build_dir="$(cd "${1:?usage: run.sh <build-dir>}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
tessaran_bin="$build_dir/bin/tessaran"
vendrik_bin="$build_dir/bin/vendrik"
keys=${KEYS:-10000}
connections=${CONNECTIONS:-64}
seconds=${SECONDS_PER_RUN:-8}
rounds=${ROUNDS:-4}

for tool in wrk taskset python3 "$tessaran_bin" "$vendrik_bin"; do
  command -v "$tool" >/dev/null || { echo "bench/rest: $tool is missing" >&2; exit 1; }
done
cpus=$(nproc)
if [ "$cpus" -lt 2 ]; then
  echo "bench/rest: needs at least 2 CPUs" >&2
  exit 1
fi
server_cpus=${SERVER_CPUS:-$((cpus / 2))}
server_set="0-$((server_cpus - 1))"
client_set="$server_cpus-$((cpus - 1))"
client_threads=$((cpus - server_cpus))

work=$(mktemp -d "${TMPDIR:-/tmp}/rest_bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
source "$here/../lib.sh"

port=$(free_port)
write_tessaran_conf "$work/tessaran" "$port" "api_path = /v1/"
"$vendrik_bin" -target "$work/tessaran/warehouse" -objects "$keys" >/dev/null
run_tessaran "$tessaran_bin" "$work/tessaran"
pid=$!
pids+=("$pid")
wait_for_port "$port" || { cat "$work/tessaran/stderr.txt" >&2; exit 1; }
status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/v1/keys/System_Name_0")
[ "$status" = 200 ] || { echo "bench/rest: the store did not load ($status)" >&2; exit 1; }

# "requests/s cpu-microseconds-per-request" of one wrk run of a script with its arguments.
measure() {
  local script=$1 before after report failed
  shift
  before=$(cpu_ticks "$pid")
  report=$(taskset -c "$client_set" wrk -t "$client_threads" -c "$connections" -d "${seconds}s" \
    -s "$script" "http://127.0.0.1:$port" -- "$@")
  after=$(cpu_ticks "$pid")
  failed=$(awk '/Non-2xx or 3xx responses:/ { print $NF } /Socket errors:/ { print }' <<< "$report")
  if [ -n "$failed" ]; then
    echo "bench/rest: failed requests ($script $*): $failed" >&2
    exit 1
  fi
  awk -v r="$(awk '/^Requests\/sec:/ { print $2 }' <<< "$report")" \
    -v n="$(awk '/requests in/ { print $1 }' <<< "$report")" -v t=$((after - before)) \
    -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%s %.1f\n", r, t * 1e6 / hz / n }'
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'
}

# One comparison: its name, the script, the arguments of the REST side and of the key routes';
# prints each round and sets summary to "rest/s routes/s ratio cpu-ratio" (the CPU ratio: the
# server's CPU per request of the key routes over that of REST, above 1 when REST costs less).
compare() {
  local name=$1 script=$2 rest_args=$3 route_args=$4 round rest route rest_cpu route_cpu
  local rest_rates=() route_rates=() ratios=() cpu_ratios=()
  echo "$name: $rounds rounds, the order alternating"
  for round in $(seq "$rounds"); do
    if ((round % 2 == 1)); then
      # shellcheck disable=SC2086
      read -r rest rest_cpu <<< "$(measure "$script" $rest_args)"
      # shellcheck disable=SC2086
      read -r route route_cpu <<< "$(measure "$script" $route_args)"
    else
      # shellcheck disable=SC2086
      read -r route route_cpu <<< "$(measure "$script" $route_args)"
      # shellcheck disable=SC2086
      read -r rest rest_cpu <<< "$(measure "$script" $rest_args)"
    fi
    rest_rates+=("$rest") route_rates+=("$route") ratios+=("$(ratio "$rest" "$route")")
    cpu_ratios+=("$(ratio "$route_cpu" "$rest_cpu")")
    echo "  round $round: REST $rest/s ($rest_cpu us CPU/request), key routes $route/s" \
      "($route_cpu us CPU/request), ratio ${ratios[-1]}, CPU ratio ${cpu_ratios[-1]}"
  done
  summary="$(median "${rest_rates[@]}") $(median "${route_rates[@]}") $(median "${ratios[@]}")"
  summary+=" $(median "${cpu_ratios[@]}")"
}

echo "bench/rest: server on CPUs $server_set, wrk -t$client_threads -c$connections" \
  "-d${seconds}s on CPUs $client_set, $keys keys"
compare "GET" "$here/../keys/get.lua" "$keys /v1/keys/" "$keys /get/"
read -ra get_summary <<< "$summary"
half=$((keys / 2))
compare "PUT against POST" "$here/write.lua" "$half PUT /v1/keys/ 0" "$half POST /add/ $half"
read -ra put_summary <<< "$summary"
echo "medians:"
echo "GET REST ${get_summary[0]}/s, /get/ ${get_summary[1]}/s, ratio ${get_summary[2]}," \
  "CPU ratio ${get_summary[3]} (goal >= 0.95)"
echo "PUT REST ${put_summary[0]}/s, POST /add/ ${put_summary[1]}/s, ratio ${put_summary[2]}," \
  "CPU ratio ${put_summary[3]} (goal >= 0.95)"
