#!/usr/bin/env bash
# GET throughput of the operations settings, each figure beside a baseline run side by side with
# the same wrk settings on the same server CPUs, rounds alternating the two sides:
# - log_level = warning against the default info (the per-request entries dropped);
# - ctrl_metrics_path set (every request counted) against no metrics;
# - tessaran with TLS against nginx with TLS on the same certificate, serving the same reply bytes.
# The servers run on the first half of the CPUs, wrk on the rest; medians over the rounds.
# Usage: bench/ops/run.sh <build-dir>
#   (KEYS, CONNECTIONS, SECONDS_PER_RUN, ROUNDS, SERVER_CPUS, SECTIONS may be set)
set -euo pipefail

build_dir="$(cd "${1:?usage: run.sh <build-dir>}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
tessaran_bin="$build_dir/bin/tessaran"
vendrik_bin="$build_dir/bin/vendrik"
nginx_bin=${NGINX:-/usr/sbin/nginx}
get_lua="$here/../keys/get.lua"
keys=${KEYS:-10000}
connections=${CONNECTIONS:-64}
seconds=${SECONDS_PER_RUN:-6}
rounds=${ROUNDS:-3}
sections=${SECTIONS:-"log_level metrics tls"}

for tool in wrk taskset python3 openssl "$nginx_bin" "$tessaran_bin" "$vendrik_bin"; do
  command -v "$tool" >/dev/null || { echo "bench/ops: $tool is missing" >&2; exit 1; }
done

cpus=$(nproc)
if [ "$cpus" -lt 2 ]; then
  echo "bench/ops: needs at least 2 CPUs" >&2
  exit 1
fi
server_cpus=${SERVER_CPUS:-$((cpus / 2))}
server_set="0-$((server_cpus - 1))"
client_set="$server_cpus-$((cpus - 1))"
client_threads=$((cpus - server_cpus))

work=$(mktemp -d "${TMPDIR:-/tmp}/ops_bench.XXXXXX")
chmod 711 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
source "$here/../lib.sh"

# "requests/s cpu-microseconds-per-request" of one wrk run against the URL; the other arguments
# are the pids whose CPU time the server uses. Failed requests end the script.
measure() {
  local url=$1 report failed before after
  shift
  before=$(cpu_ticks "$@")
  report=$(taskset -c "$client_set" wrk -t "$client_threads" -c "$connections" -d "${seconds}s" \
    -s "$get_lua" "$url" -- "$keys")
  after=$(cpu_ticks "$@")
  failed=$(awk '/Non-2xx or 3xx responses:/ { print $NF } /Socket errors:/ { print }' <<< "$report")
  if [ -n "$failed" ]; then
    echo "bench/ops: failed requests against $url: $failed" >&2
    exit 1
  fi
  awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /^Requests\/sec:/ { rate = $2 } /requests in/ { n = $1 }
    END { printf "%s %.2f\n", rate, t * 1e6 / hz / n }' <<< "$report"
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'
}

# The node files every tessaran here loads.
mkdir -p "$work/store"
"$vendrik_bin" -target "$work/store" -objects "$keys" >/dev/null

# Starts tessaran in $work/<name> with the extra settings lines given; its port and pid are left
# in $started_port and $started_pid (not printed: a command substitution would lose the pid).
start_tessaran() {
  local name=$1 extra=$2 dir="$work/$1" port
  mkdir -p "$dir"
  cp -a "$work/store" "$dir/warehouse"
  port=$(free_port)
  write_tessaran_conf "$dir" "$port" "$extra"
  run_tessaran "$tessaran_bin" "$dir"
  pids+=($!)
  started_pid=$!
  wait_for_port "$port" || { cat "$dir/stderr.txt" >&2; exit 1; }
  started_port=$port
}

# Rounds of GET against two servers, the order alternating; prints the rounds and the medians of
# requests/s, of server CPU per request and of the requests/s ratio. Arguments: title; label,
# URL and pids of the measured side; label, URL and pids of the baseline (pid lists blank
# separated); the goal.
compare() {
  local title=$1 ours=$2 ours_url=$3 ours_pids=$4 theirs=$5 theirs_url=$6 theirs_pids=$7 goal=$8
  local round a b a_rate a_cpu b_rate b_cpu
  local ours_rates=() ours_cpu=() theirs_rates=() theirs_cpu=() ratios=()
  echo "$title: $rounds rounds"
  for round in $(seq "$rounds"); do
    # shellcheck disable=SC2086
    if ((round % 2 == 1)); then
      a=$(measure "$ours_url" $ours_pids)
      b=$(measure "$theirs_url" $theirs_pids)
    else
      b=$(measure "$theirs_url" $theirs_pids)
      a=$(measure "$ours_url" $ours_pids)
    fi
    read -r a_rate a_cpu <<< "$a"
    read -r b_rate b_cpu <<< "$b"
    ours_rates+=("$a_rate") ours_cpu+=("$a_cpu") theirs_rates+=("$b_rate") theirs_cpu+=("$b_cpu")
    ratios+=("$(ratio "$a_rate" "$b_rate")")
    echo "  round $round: $ours $a_rate/s $a_cpu us CPU/request, $theirs $b_rate/s" \
      "$b_cpu us CPU/request, ratio ${ratios[-1]}"
  done
  echo "  medians: $ours $(median "${ours_rates[@]}")/s $(median "${ours_cpu[@]}") us CPU/request," \
    "$theirs $(median "${theirs_rates[@]}")/s $(median "${theirs_cpu[@]}") us CPU/request," \
    "ratio $(median "${ratios[@]}") (goal >= $goal)"
}

echo "bench/ops: servers on CPUs $server_set, wrk -t$client_threads -c$connections" \
  "-d${seconds}s on CPUs $client_set, $keys keys"

for section in $sections; do
  # shellcheck source=/dev/null
  source "$here/$section.sh"
done
