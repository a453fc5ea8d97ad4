#!/usr/bin/env bash
# Load benchmark of the HTTP layer: a fixed 100-byte reply served by the test server, side by
# side with nginx serving a 100-byte static file, both pinned to the same CPUs with one event
# loop (nginx: worker) per CPU, and wrk with the same settings on the remaining CPUs. The runs
# alternate between the two servers; medians of requests per second and of the server CPU time
# per request are printed with their ratios (the CPU figure does not suffer from noisy
# neighbours as the rate does).
# Usage: bench/http/run.sh <build-dir>   (DURATION, ROUNDS, CONNECTIONS, SERVER_CPUS may be set)
set -euo pipefail

build_dir=${1:?usage: run.sh <build-dir>}
server_bin="$build_dir/tests/http_test_server"
nginx_bin=${NGINX:-/usr/sbin/nginx}
duration=${DURATION:-10s}
rounds=${ROUNDS:-3}
connections=${CONNECTIONS:-256}

for tool in wrk taskset "$nginx_bin" "$server_bin"; do
  command -v "$tool" >/dev/null || { echo "bench/http: $tool is missing" >&2; exit 1; }
done

cpus=$(nproc)
if [ "$cpus" -lt 2 ]; then
  echo "bench/http: needs at least 2 CPUs" >&2
  exit 1
fi
server_cpus=${SERVER_CPUS:-$((cpus / 2))}
server_set="0-$((server_cpus - 1))"
client_set="$server_cpus-$((cpus - 1))"
client_threads=$((cpus - server_cpus))

work=$(mktemp -d)
# nginx workers drop to an unprivileged user; they must be able to read the served file.
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/../lib.sh"

# "requests/s cpu-microseconds-per-request" of one wrk run against the URL; the remaining
# arguments are the pids whose CPU time the server uses.
measure() {
  local url=$1 before after report requests rate
  shift
  before=$(cpu_ticks "$@")
  report=$(taskset -c "$client_set" wrk -t "$client_threads" -c "$connections" -d "$duration" "$url")
  after=$(cpu_ticks "$@")
  if grep -q -E 'Non-2xx|Socket errors' <<< "$report"; then
    echo "bench/http: failed replies against $url:" >&2
    echo "$report" >&2
    exit 1
  fi
  rate=$(awk '/^Requests\/sec:/ { print $2 }' <<< "$report")
  requests=$(awk '/requests in/ { print $1 }' <<< "$report")
  awk -v r="$rate" -v n="$requests" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%s %.1f\n", r, t * 1e6 / hz / n }'
}

# nginx from a configuration of its own in the temporary directory.
mkdir -p "$work/nginx/www" "$work/nginx/logs"
head -c 99 /dev/zero | tr '\0' 'x' > "$work/nginx/www/fixed"
echo >> "$work/nginx/www/fixed"
nginx_port=$(free_port)
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $server_cpus;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  default_type text/plain;
  keepalive_requests 1000000;
  open_file_cache max=64;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port reuseport;
    root $work/nginx/www;
  }
}
CONF
taskset -c "$server_set" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_for_port "$nginx_port"

server_port=$(free_port)
taskset -c "$server_set" "$server_bin" --port "$server_port" >/dev/null &
server_pid=$!
pids+=("$server_pid")
wait_for_port "$server_port"

echo "bench/http: servers on CPUs $server_set, wrk -t$client_threads -c$connections -d$duration on CPUs $client_set"
echo "bench/http: $rounds alternating rounds, medians below"
nginx_master=$(cat "$work/nginx/nginx.pid")
for _ in $(seq 100); do
  [ "$(pgrep -c -P "$nginx_master")" -ge "$server_cpus" ] && break
  sleep 0.05
done
nginx_pids="$nginx_master $(pgrep -P "$nginx_master" | tr '\n' ' ')"
ours_rates=() ours_cpu=() theirs_rates=() theirs_cpu=()
for round in $(seq "$rounds"); do
  read -r rate cpu <<< "$(measure "http://127.0.0.1:$server_port/fixed" "$server_pid")"
  ours_rates+=("$rate") ours_cpu+=("$cpu")
  # shellcheck disable=SC2086
  read -r rate cpu <<< "$(measure "http://127.0.0.1:$nginx_port/fixed" $nginx_pids)"
  theirs_rates+=("$rate") theirs_cpu+=("$cpu")
  echo "round $round: platform/http ${ours_rates[-1]}/s ${ours_cpu[-1]} us CPU/request," \
    "nginx ${theirs_rates[-1]}/s ${theirs_cpu[-1]} us CPU/request"
done
ours=$(median "${ours_rates[@]}")
theirs=$(median "${theirs_rates[@]}")
ours_per_request=$(median "${ours_cpu[@]}")
theirs_per_request=$(median "${theirs_cpu[@]}")
echo "platform/http  fixed 100-byte reply: $ours requests/s, $ours_per_request us server CPU per request"
echo "nginx          100-byte static file: $theirs requests/s, $theirs_per_request us server CPU per request"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio platform/http / nginx, requests/s: %.2f\n", a / b }'
awk -v a="$ours_per_request" -v b="$theirs_per_request" \
  'BEGIN { printf "ratio nginx / platform/http, CPU per request: %.2f\n", b / a }'
