#!/usr/bin/env bash
# Reads beside writes: GET of random keys from 50 connections alone, POST to random keys from 200
# connections alone, then both at once, with the version route asked on a new connection every
# 20 ms throughout. The storage lies on the disk (not tmpfs), so that the saves wait for it.
# With BASELINE=<tessaran binary> the same rounds run against that binary too, side by side.
# Usage: bench/readwrite/run.sh <build-dir>
#   (KEYS, SECONDS_PER_RUN, SERVER_CPUS, GET_CONNECTIONS, POST_CONNECTIONS, BENCH_DIR may be set)
set -euo pipefail

build_dir="$(cd "${1:?usage: run.sh <build-dir>}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
tessaran_bin="$build_dir/bin/tessaran"
vendrik_bin="$build_dir/bin/vendrik"
keys=${KEYS:-1000}
seconds=${SECONDS_PER_RUN:-8}
get_connections=${GET_CONNECTIONS:-50}
post_connections=${POST_CONNECTIONS:-200}

for tool in wrk taskset python3 "$tessaran_bin" "$vendrik_bin"; do
  command -v "$tool" >/dev/null || { echo "bench/readwrite: $tool is missing" >&2; exit 1; }
done

cpus=$(nproc)
if [ "$cpus" -lt 3 ]; then
  echo "bench/readwrite: needs at least 3 CPUs" >&2
  exit 1
fi
server_cpus=${SERVER_CPUS:-$((cpus / 2))}
server_set="0-$((server_cpus - 1))"
client_set="$server_cpus-$((cpus - 1))"
client_threads=$(((cpus - server_cpus + 1) / 2))

# Beside the build by default: a disk-backed place where /tmp may be tmpfs.
bench_dir=${BENCH_DIR:-$build_dir}
work=$(mktemp -d "$bench_dir/readwrite_bench.XXXXXX")
if [ "$(stat -f -c %T "$work")" = tmpfs ]; then
  echo "bench/readwrite: $work is on tmpfs; set BENCH_DIR to a directory on a disk" >&2
  rm -rf "$work"
  exit 1
fi
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
source "$here/../lib.sh"

cat "$here/../keys/get.lua" "$here/latency.lua" > "$work/get.lua"
cat "$here/../keys/post.lua" "$here/latency.lua" > "$work/post.lua"

# Starts a server binary on a fresh store; prints its pid and port.
start_server() {
  local bin=$1 dir=$2 port
  port=$(free_port)
  write_tessaran_conf "$dir" "$port"
  "$vendrik_bin" -target "$dir/warehouse" -objects "$keys" >/dev/null
  run_tessaran "$bin" "$dir"
  echo "$! $port"
}

# "requests/s p50_us p99_us max_us" of one wrk run: connections, script, port.
wrk_run() {
  local report failed
  report=$(taskset -c "$client_set" wrk -t "$client_threads" -c "$1" -d "${seconds}s" \
    --timeout 30s -s "$2" "http://127.0.0.1:$3" -- "$keys")
  failed=$(awk '/Non-2xx or 3xx responses:/ { print $NF } /Socket errors:/ { print }' <<< "$report")
  if [ -n "$failed" ]; then
    echo "bench/readwrite: failed requests on port $3: $failed" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ { r = $2 } /^latency / { l = $2 " " $3 " " $4 } END { print r, l }' \
    <<< "$report"
}

ms() {
  awk -v us="$1" 'BEGIN { printf "%.1f ms", us / 1e3 }'
}

# One side: GET alone, POST alone, both at once with the version probe beside them.
measure_side() {
  local name=$1 bin=$2 dir=$3 pid port get post mixed_get mixed_post probe
  read -r pid port < <(start_server "$bin" "$dir")
  pids+=("$pid")
  wait_for_port "$port" || { cat "$dir/stderr.txt" >&2; exit 1; }
  get=$(wrk_run "$get_connections" "$work/get.lua" "$port")
  sync
  post=$(wrk_run "$post_connections" "$work/post.lua" "$port")
  sync
  wrk_run "$post_connections" "$work/post.lua" "$port" > "$dir/mixed_post.txt" &
  local post_job=$!
  python3 "$here/probe.py" "$port" "$seconds" > "$dir/probe.txt" &
  local probe_job=$!
  mixed_get=$(wrk_run "$get_connections" "$work/get.lua" "$port")
  wait "$post_job" "$probe_job"
  mixed_post=$(cat "$dir/mixed_post.txt")
  probe=$(cat "$dir/probe.txt")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local g=($get) p=($post) mg=($mixed_get) mp=($mixed_post) pr=($probe)
  echo "$name: GET alone ${g[0]}/s p99 $(ms "${g[2]}"); POST alone ${p[0]}/s p99 $(ms "${p[2]}")"
  echo "$name: GET beside POST ${mg[0]}/s p50 $(ms "${mg[1]}") p99 $(ms "${mg[2]}")" \
    "max $(ms "${mg[3]}"); POST beside GET ${mp[0]}/s p99 $(ms "${mp[2]}")"
  echo "$name: version on a new connection: ${pr[0]} probes, slowest ${pr[1]} ms," \
    "${pr[2]} over 100 ms, ${pr[3]} failed"
  awk -v ga="${g[0]}" -v gm="${mg[0]}" -v pa="${g[2]}" -v pm="${mg[2]}" -v name="$name" \
    'BEGIN { printf "%s: GET beside POST / alone: requests/s %.2f (goal >= 0.50), p99 %.2f (goal <= 3.00)\n", name, gm / ga, pm / pa }'
  eval "${name//-/_}_post=${p[0]} ${name//-/_}_mixed_post=${mp[0]}"
}

echo "bench/readwrite: server on CPUs $server_set, wrk -t$client_threads on CPUs $client_set," \
  "$keys keys, GET -c$get_connections, POST -c$post_connections, ${seconds}s each, storage in $work"
measure_side tessaran "$tessaran_bin" "$work/ours"
if [ -n "${BASELINE:-}" ]; then
  measure_side baseline "$BASELINE" "$work/baseline"
  awk -v a="$tessaran_post" -v b="$baseline_post" -v c="$tessaran_mixed_post" \
    -v d="$baseline_mixed_post" \
    'BEGIN { printf "POST tessaran / baseline: alone %.2f, beside GET %.2f (goal >= 1.00)\n", a / b, c / d }'
fi
