#!/usr/bin/env bash
# Load benchmark of the key routes on a store of 10,000 keys, every figure beside a baseline run in
# the same script with the same wrk settings and the same server CPUs:
# - GET /get/<key> of random keys against tessaran and against nginx serving the same reply bytes
#   as one static file per key;
# - POST /add/<key> of a small JSON object to random keys against tessaran, and keys_rewrite_loop
#   rewriting the same node files (temporary file and rename) with one thread per server CPU.
# The servers run on the first half of the CPUs, wrk on the rest. Rounds alternate the two sides;
# the summary gives medians over the rounds (the lower middle one of an even count).
# Usage: bench/keys/run.sh <build-dir>
#   (KEYS, CONNECTIONS, SECONDS_PER_RUN, GET_ROUNDS, POST_ROUNDS, SERVER_CPUS may be set)
set -euo pipefail

build_dir="$(cd "${1:?usage: run.sh <build-dir>}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
tessaran_bin="$build_dir/bin/tessaran"
vendrik_bin="$build_dir/bin/vendrik"
rewrite_bin="$build_dir/bench/keys_rewrite_loop"
nginx_bin=${NGINX:-/usr/sbin/nginx}
keys=${KEYS:-10000}
connections=${CONNECTIONS:-64}
seconds=${SECONDS_PER_RUN:-8}
get_rounds=${GET_ROUNDS:-3}
post_rounds=${POST_ROUNDS:-4}

for tool in wrk taskset python3 "$nginx_bin" "$tessaran_bin" "$vendrik_bin" "$rewrite_bin"; do
  command -v "$tool" >/dev/null || { echo "bench/keys: $tool is missing" >&2; exit 1; }
done

cpus=$(nproc)
if [ "$cpus" -lt 2 ]; then
  echo "bench/keys: needs at least 2 CPUs" >&2
  exit 1
fi
server_cpus=${SERVER_CPUS:-$((cpus / 2))}
server_set="0-$((server_cpus - 1))"
client_set="$server_cpus-$((cpus - 1))"
client_threads=$((cpus - server_cpus))

work=$(mktemp -d "${TMPDIR:-/tmp}/keys_bench.XXXXXX")
# nginx's workers may run as another user than this script: they need to reach their files.
chmod 711 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/../lib.sh"

# Bytes of all node files in a directory (temporary files of saves left out).
node_bytes() {
  find "$1" -maxdepth 1 -name '*.json' -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'
}

# "requests/s requests cpu-microseconds-per-request" of one wrk run; the arguments are the URL,
# the Lua script and the pids whose CPU time the server uses. The words of script_args follow
# the key count to the script.
script_args=""
measure() {
  local url=$1 script=$2 before after report rate requests failed
  shift 2
  before=$(cpu_ticks "$@")
  # shellcheck disable=SC2086
  report=$(taskset -c "$client_set" wrk -t "$client_threads" -c "$connections" -d "${seconds}s" \
    -s "$script" "$url" -- "$keys" $script_args)
  after=$(cpu_ticks "$@")
  failed=$(awk '/Non-2xx or 3xx responses:/ { print $NF } /Socket errors:/ { print }' <<< "$report")
  if [ -n "$failed" ]; then
    echo "bench/keys: failed requests against $url ($script $script_args): $failed" >&2
    tail -n 3 "$work/nginx/logs/error.log" >&2
    exit 1
  fi
  rate=$(awk '/^Requests\/sec:/ { print $2 }' <<< "$report")
  requests=$(awk '/requests in/ { print $1 }' <<< "$report")
  awk -v r="$rate" -v n="$requests" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%s %d %.1f\n", r, n, t * 1e6 / hz / n }'
}

# tessaran on a settings file of its own.
tessaran_port=$(free_port)
write_tessaran_conf "$work/tessaran" "$tessaran_port"
# The store: node files from vendrik, loaded at start-up; stored through the add route instead
# when the server did not load them. The replies of the get route become nginx's static files.
mkdir -p "$work/nginx/www/get" "$work/nginx/www/search" "$work/nginx/logs"
chmod 755 "$work/nginx" "$work/nginx/www" "$work/nginx/www/get" "$work/nginx/www/search"
started=$(date +%s.%N)
"$vendrik_bin" -target "$work/tessaran/warehouse" -objects "$keys" >/dev/null
run_tessaran "$tessaran_bin" "$work/tessaran"
tessaran_pid=$!
pids+=("$tessaran_pid")
wait_for_port "$tessaran_port" || { cat "$work/tessaran/stderr.txt" >&2; exit 1; }
store_way="written by vendrik and loaded at start-up"
searched="--search $work/nginx/www/search"
# shellcheck disable=SC2086
if ! python3 "$here/prepare_store.py" "$tessaran_port" "$keys" "$work/nginx/www/get" $searched \
  2>/dev/null; then
  store_way="stored through POST (the start-up load did not serve them)"
  # shellcheck disable=SC2086
  python3 "$here/prepare_store.py" "$tessaran_port" "$keys" "$work/nginx/www/get" $searched --post
fi
awk -v s="$started" -v e="$(date +%s.%N)" -v n="$keys" -v way="$store_way" \
  'BEGIN { printf "bench/keys: %d keys %s, %.1f s\n", n, way, e - s }'

# Every file open in its cache, within the descriptors the system lets a worker have beside its
# connections (raised where this user may).
ulimit -n $((keys * 2 + 8192)) 2>/dev/null || true
nginx_files=$(ulimit -Hn)
[ "$nginx_files" = unlimited ] && nginx_files=1048576
nginx_cached=$((keys * 2))
if [ "$nginx_cached" -gt $((nginx_files - 4096)) ]; then nginx_cached=$((nginx_files - 4096)); fi
nginx_port=$(free_port)
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $server_cpus;
worker_rlimit_nofile $nginx_files;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/json;
  sendfile on;
  keepalive_requests 1000000;
  keepalive_timeout 600s;
  open_file_cache max=$nginx_cached inactive=600s;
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
taskset -c "$server_set" "$nginx_bin" -p "$work/nginx" -e "$work/nginx/logs/error.log" \
  -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_for_port "$nginx_port" || { cat "$work/nginx/logs/error.log" >&2; exit 1; }
# Its workers, for their CPU time: wait until all of them are there.
for _ in $(seq 100); do
  nginx_master=$(cat "$work/nginx/nginx.pid" 2>/dev/null || true)
  [ -n "$nginx_master" ] && [ "$(pgrep -c -P "$nginx_master")" -ge "$server_cpus" ] && break
  sleep 0.05
done
nginx_pids="$nginx_master $(pgrep -P "$nginx_master" | tr '\n' ' ')"

echo "bench/keys: servers on CPUs $server_set, wrk -t$client_threads -c$connections" \
  "-d${seconds}s on CPUs $client_set, $keys keys"

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

# One GET comparison: its name, then the script words for tessaran and for nginx; sets summary
# to the medians "ours/s ours-cpu nginx/s nginx-cpu ratio cpu-ratio".
compare_get() {
  local name=$1 ours_args=$2 theirs_args=$3 round result rate cpu
  local ours_rates=() ours_cpu=() theirs_rates=() theirs_cpu=() ratios=() cpu_ratios=()
  echo "$name: $get_rounds rounds, tessaran then nginx"
  for round in $(seq "$get_rounds"); do
    script_args=$ours_args
    result=$(measure "http://127.0.0.1:$tessaran_port" "$here/get.lua" "$tessaran_pid")
    read -r rate _ cpu <<< "$result"
    ours_rates+=("$rate") ours_cpu+=("$cpu")
    script_args=$theirs_args
    # shellcheck disable=SC2086
    result=$(measure "http://127.0.0.1:$nginx_port" "$here/get.lua" $nginx_pids)
    read -r rate _ cpu <<< "$result"
    theirs_rates+=("$rate") theirs_cpu+=("$cpu")
    ratios+=("$(ratio "${ours_rates[-1]}" "${theirs_rates[-1]}")")
    cpu_ratios+=("$(ratio "${ours_cpu[-1]}" "${theirs_cpu[-1]}")")
    echo "  round $round: tessaran ${ours_rates[-1]}/s ${ours_cpu[-1]} us CPU/request," \
      "nginx ${theirs_rates[-1]}/s ${theirs_cpu[-1]} us CPU/request, ratio ${ratios[-1]}," \
      "CPU ratio ${cpu_ratios[-1]}"
  done
  summary="$(median "${ours_rates[@]}") $(median "${ours_cpu[@]}") $(median "${theirs_rates[@]}")"
  summary+=" $(median "${theirs_cpu[@]}") $(median "${ratios[@]}") $(median "${cpu_ratios[@]}")"
  script_args=""
}

compare_get "GET" "" ""
read -ra get_summary <<< "$summary"
compare_get "GET ?search=system_name" "/get/ ?search=system_name" "/search/"
read -ra search_summary <<< "$summary"
compare_get "GET pipelined 16 deep" "/get/ - 16" "/get/ - 16"
read -ra pipelined_summary <<< "$summary"

# The baseline rewrites a copy of the node files as they are before the first POST run, and lets
# them grow per rewrite by what one stored revision added on average in the latest tessaran run.
# A sync before each run keeps the other side's dirty pages out of it.
warehouse="$work/tessaran/warehouse"
cp -a "$warehouse" "$work/rewrite"
growth=0
post_tessaran() {
  local before after result rate requests cpu
  sync
  before=$(node_bytes "$warehouse")
  result=$(measure "http://127.0.0.1:$tessaran_port" "$here/post.lua" "$tessaran_pid")
  read -r rate requests cpu <<< "$result"
  after=$(node_bytes "$warehouse")
  growth=$(((after - before) / requests))
  ours_rates+=("$rate") ours_cpu+=("$cpu")
}
post_baseline() {
  local out
  sync
  out=$(taskset -c "$server_set" "$rewrite_bin" "$work/rewrite" "$server_cpus" "$seconds" "$growth")
  theirs_rates+=("$(awk '{ printf "%.2f", $1 * 1e9 / $2 }' <<< "$out")")
  theirs_cpu+=("$(awk '{ printf "%.1f", $3 / 1e3 / $1 }' <<< "$out")")
}

echo "POST: $post_rounds rounds, the order alternating"
ours_rates=() ours_cpu=() theirs_rates=() theirs_cpu=() ratios=()
for round in $(seq "$post_rounds"); do
  if ((round % 2 == 1)); then
    post_tessaran
    post_baseline
  else
    post_baseline
    post_tessaran
  fi
  ratios+=("$(ratio "${ours_rates[-1]}" "${theirs_rates[-1]}")")
  echo "  round $round: tessaran ${ours_rates[-1]} requests/s ${ours_cpu[-1]} us CPU/request," \
    "rewrite loop ${theirs_rates[-1]} rewrites/s ${theirs_cpu[-1]} us CPU/rewrite," \
    "ratio ${ratios[-1]}; $growth bytes per revision, node files now" \
    "$(($(node_bytes "$warehouse") / keys)) bytes on average"
done
post_summary=("$(median "${ours_rates[@]}")" "$(median "${ours_cpu[@]}")"
  "$(median "${theirs_rates[@]}")" "$(median "${theirs_cpu[@]}")" "$(median "${ratios[@]}")")

get_line() {
  local name=$1
  shift
  echo "$name tessaran: $1 requests/s, $2 us server CPU per request; nginx: $3 requests/s," \
    "$4 us; ratio tessaran/nginx requests/s $5, CPU per request $6"
}
echo "medians:"
get_line "GET          " "${get_summary[@]}"
get_line "GET ?search= " "${search_summary[@]}"
get_line "GET pipelined" "${pipelined_summary[@]}"
echo "goals: GET and GET ?search= requests/s >= 1.25, CPU per request <= 0.80;" \
  "GET pipelined requests/s >= 1.50"
echo "POST tessaran:     ${post_summary[0]} requests/s, ${post_summary[1]} us server CPU per request"
echo "POST rewrite loop: ${post_summary[2]} rewrites/s, ${post_summary[3]} us CPU per rewrite" \
  "($server_cpus threads)"
echo "POST ratio tessaran/rewrite loop, per second: ${post_summary[4]} (goal >= 0.70)"
