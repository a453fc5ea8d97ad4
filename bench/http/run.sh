#!/usr/bin/env bash
# Load benchmark of the HTTP layer: requests per second of a fixed 100-byte reply served by the
# test server, side by side with nginx serving a 100-byte static file, both pinned to the same
# CPUs with the same number of workers, and wrk on the remaining CPUs with the same settings.
# Usage: bench/http/run.sh <build-dir>   (DURATION, CONNECTIONS and SERVER_CPUS may be set)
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
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_for_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "bench/http: nothing listens on port $1" >&2
  exit 1
}

# Requests per second as wrk reports them.
measure() {
  taskset -c "$client_set" wrk -t "$client_threads" -c "$connections" -d "$duration" "$1" |
    awk '/^Requests\/sec:/ { print $2 }'
}

median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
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
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/www;
  }
}
CONF
taskset -c "$server_set" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_for_port "$nginx_port"

server_port=$(free_port)
taskset -c "$server_set" "$server_bin" --port "$server_port" ${SERVER_THREADS:+--threads $SERVER_THREADS} >/dev/null &
pids+=($!)
wait_for_port "$server_port"

echo "bench/http: servers on CPUs $server_set, wrk -t$client_threads -c$connections -d$duration on CPUs $client_set"
echo "bench/http: $rounds alternating rounds, medians below"
ours_runs=()
theirs_runs=()
for round in $(seq "$rounds"); do
  ours_runs+=("$(measure "http://127.0.0.1:$server_port/fixed")")
  theirs_runs+=("$(measure "http://127.0.0.1:$nginx_port/fixed")")
  echo "round $round: platform/http ${ours_runs[-1]}, nginx ${theirs_runs[-1]}"
done
ours=$(median "${ours_runs[@]}")
theirs=$(median "${theirs_runs[@]}")
echo "platform/http  fixed 100-byte reply: $ours requests/s"
echo "nginx          100-byte static file: $theirs requests/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio platform/http / nginx: %.2f\n", a / b }'
