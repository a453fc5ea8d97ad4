#!/usr/bin/env bash
# Server CPU time per POST of two tessaran binaries side by side, rounds alternating: POST to 1,000
# keys from wrk (32 connections, 4 s a round), the server's task-clock sampled by perf. CPU per
# request resolves small differences on a shared machine where request rates swing by a quarter.
# The shipped settings without the optional routes' extras; storage in a fresh directory per run.
# Usage: bench/readwrite/post_cpu.sh <baseline tessaran> <tessaran> [dir (default /dev/shm)]
#   (ROUNDS, SERVER_CPUS, CLIENT_CPUS may be set)
set -euo pipefail

baseline=${1:?usage: post_cpu.sh <baseline tessaran> <tessaran> [dir]}
candidate=${2:?usage: post_cpu.sh <baseline tessaran> <tessaran> [dir]}
here="$(cd "$(dirname "$0")" && pwd)"
rounds=${ROUNDS:-4}
server_cpus=${SERVER_CPUS:-0-3}
client_cpus=${CLIENT_CPUS:-4-7}
for tool in wrk perf taskset python3; do
  command -v "$tool" >/dev/null || { echo "post_cpu: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d "${3:-/dev/shm}/post_cpu.XXXXXX")
trap 'rm -rf "$work"' EXIT
cat > "$work/post.lua" <<'LUA'
math.randomseed(os.time())
function init(args)
  headers = { ["Content-Type"] = "application/json" }
  body = '{"reading":21.5,"unit":"celsius","ok":true,"station":"north-7"}'
end
function request()
  return wrk.format("POST", "/add/k" .. math.random(1, 1000), headers, body)
end
LUA

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
one_round() {
  local bin=$1
  rm -rf "$work/wh" && mkdir "$work/wh"
  grep -v "^#" "$here/../../config/tessaran.conf" | grep -v '^ctrl_changes_path' |
    sed "s/^http_port = .*/http_port = $port/; s#^storage_target = .*#storage_target = $work/wh#;
         s#^default_log_file = .*#default_log_file = $work/t.log#; s/^log_write_to_console = .*/log_write_to_console = false/" \
    > "$work/t.conf"
  taskset -c "$server_cpus" "$bin" -config "$work/t.conf" >/dev/null 2>&1 &
  local pid=$!
  sleep 1
  perf stat -e task-clock -p "$pid" -o "$work/perf.txt" -- sleep 4.5 &
  local perf_pid=$!
  local out
  out=$(taskset -c "$client_cpus" wrk -t2 -c32 -d4s -s "$work/post.lua" "http://127.0.0.1:$port")
  wait "$perf_pid"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  local requests msec
  requests=$(echo "$out" | awk '/requests in/ {print $1}')
  msec=$(awk '/task-clock/ {gsub(",", "", $1); print $1}' "$work/perf.txt")
  python3 -c "print(round($msec * 1000 / $requests, 2))"
}

sum_base=0
sum_cand=0
for round in $(seq 1 "$rounds"); do
  b=$(one_round "$baseline")
  c=$(one_round "$candidate")
  echo "round $round: server CPU us per POST, baseline $b, candidate $c"
  sum_base=$(python3 -c "print($sum_base + $b)")
  sum_cand=$(python3 -c "print($sum_cand + $c)")
done
echo "candidate / baseline CPU per POST: $(python3 -c "print(round($sum_cand / $sum_base, 3))")"
