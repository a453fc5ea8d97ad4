#!/usr/bin/env bash
# The postgres driver side by side with the file driver and etcd in one run, with the same wrk
# client, the same server CPUs and the data of all on the same disk:
# - appends: POST /add/<key> of a small JSON object to random keys among 10,000, through the
#   postgres driver and the file driver, and etcd's /v3/kv/put of the same document;
# - reads: GET /get/<key> of random keys, and etcd's serializable /v3/kv/range;
# - history: appends on one connection to a key that holds 10,000 revisions against appends to
#   fresh keys through the postgres driver (goal: ratio >= 0.8).
# PostgreSQL is Debian's, started in a private directory (as the user nobody when run as root)
# with its default durability (fsync, synchronous_commit on); the file driver runs without
# storage_sync, as shipped. etcd runs when its bench scripts (bench/etcd/kv.lua, prefill.py) and
# binary are there; otherwise its rows are left out. Rounds alternate the order of the sides; the
# summary gives medians.
# Usage: bench/postgres/run.sh <build-dir>
#   (KEYS, HISTORY, CONNECTIONS, SECONDS_PER_RUN, ROUNDS, SERVER_CPUS, BENCH_DIR, ETCD_SCRIPTS may
#    be set; BENCH_DIR is the parent of the private data directories, /var/tmp unless set)
# BASELINE=<build-dir of another version> adds its server on a database of its own in the same
# PostgreSQL, as the side "postgres-baseline" of the appends; PG_SETTINGS holds settings lines
# (separated by ";") for the postgres side of <build-dir> only. The change tables' row counts are
# given at the end.
set -euo pipefail

build_dir="$(cd "${1:?usage: run.sh <build-dir>}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
tessaran_bin="$build_dir/bin/tessaran"
baseline_bin=""
[ -n "${BASELINE:-}" ] && baseline_bin="$(cd "$BASELINE" && pwd)/bin/tessaran"
etcd_bin=${ETCD:-/usr/bin/etcd}
etcd_scripts=${ETCD_SCRIPTS:-$here/../etcd}
keys=${KEYS:-10000}
history=${HISTORY:-10000}
connections=${CONNECTIONS:-64}
seconds=${SECONDS_PER_RUN:-6}
rounds=${ROUNDS:-3}
bench_dir=${BENCH_DIR:-/var/tmp}
pg_bin=$(dirname "$(ls /usr/lib/postgresql/*/bin/postgres 2>/dev/null | sort | tail -1)")

for tool in wrk taskset python3 curl "$tessaran_bin" "$pg_bin/postgres" "$pg_bin/initdb"; do
  command -v "$tool" >/dev/null || { echo "bench/postgres: $tool is missing" >&2; exit 1; }
done
with_etcd=0
[ -x "$etcd_bin" ] && [ -f "$etcd_scripts/kv.lua" ] && [ -f "$etcd_scripts/prefill.py" ] && with_etcd=1

cpus=$(nproc)
if [ "$cpus" -lt 2 ]; then
  echo "bench/postgres: needs at least 2 CPUs" >&2
  exit 1
fi
default_server_cpus=2
[ "$cpus" -lt 4 ] && default_server_cpus=1
server_cpus=${SERVER_CPUS:-$default_server_cpus}
server_set="0-$((server_cpus - 1))"
client_set="$server_cpus-$((cpus - 1))"
client_threads=$((cpus - server_cpus))

work=$(mktemp -d "$bench_dir/pg_bench.XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
source "$here/../lib.sh"

# PostgreSQL on a Unix socket in the private directory, as an unprivileged user.
as_user=()
mkdir -p "$work/pg"
if [ "$(id -u)" -eq 0 ]; then
  chown nobody:nogroup "$work/pg"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
"${as_user[@]}" "$pg_bin/initdb" -D "$work/pg/data" -U tessaran --auth=trust -E UTF8 \
  --no-instructions >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log" >&2; exit 1; }
(cd "$work/pg" && exec taskset -c "$server_set" "${as_user[@]}" "$pg_bin/postgres" \
  -D "$work/pg/data" -k "$work/pg" -p 5432 -c listen_addresses= -c max_connections=200 \
  >"$work/pg/postgres.log" 2>&1) &
pids+=($!)
for _ in $(seq 400); do
  "$pg_bin/pg_isready" -q -h "$work/pg" -p 5432 -U tessaran && break
  sleep 0.05
done
conninfo="postgresql://tessaran@$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$work/pg"):5432/postgres"

# One tessaran server: <name> <binary> <driver settings...>; sets the port and pid variables
# <name>_port, <name>_pid.
start_tessaran() {
  local name=$1 binary=$2 port pid
  shift 2
  port=$(free_port)
  mkdir -p "$work/$name/warehouse" "$work/$name/logs"
  {
    echo "http_hostname = 127.0.0.1"
    echo "http_port = $port"
    echo "read_header_timeout = 60"
    echo "read_timeout = 120"
    echo "write_timeout = 120"
    echo "tcp_idle_timeout_millsec = 600000"
    echo "default_log_file = $work/$name/logs/tessaran.log"
    echo "log_max_size_mb = 0"
    echo "log_max_age_days = 0"
    echo "log_write_to_console = false"
    echo "storage_target = $work/$name/warehouse"
    echo "ctrl_add_path = /add/"
    echo "ctrl_get_path = /get/"
    echo "ctrl_del_path = /del/"
    echo "ctrl_tree_path = /tree/"
    echo "ctrl_version_path = /version/"
    printf '%s\n' "$@"
  } >"$work/$name/tessaran.conf"
  (cd "$work/$name" && exec taskset -c "$server_set" "$binary" -config "$work/$name/tessaran.conf" \
    >"$work/$name/stdout.txt" 2>"$work/$name/stderr.txt") &
  pid=$!
  pids+=("$pid")
  wait_for_port "$port" || { cat "$work/$name/stderr.txt" >&2; exit 1; }
  printf -v "${name}_port" %s "$port"
  printf -v "${name}_pid" %s "$pid"
}

IFS=';' read -ra pg_settings <<< "${PG_SETTINGS:-}"
start_tessaran pgdrv "$tessaran_bin" "serde_driver = postgres" "postgres_conninfo = $conninfo" \
  "${pg_settings[@]}"
start_tessaran filedrv "$tessaran_bin" "serde_driver = filesystem"
if [ -n "$baseline_bin" ]; then
  "$pg_bin/createdb" -h "$work/pg" -p 5432 -U tessaran baseline
  start_tessaran pgbase "$baseline_bin" "serde_driver = postgres" \
    "postgres_conninfo = ${conninfo%/postgres}/baseline"
fi
postgres_pids=$(pgrep -d ' ' -f "postgres.*$work/pg" || true)

if [ "$with_etcd" -eq 1 ]; then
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
fi

started=$(date +%s.%N)
python3 "$here/prefill.py" "$pgdrv_port" "$keys" "$history"
python3 "$here/prefill.py" "$filedrv_port" "$keys" 0
if [ -n "$baseline_bin" ]; then
  python3 "$here/prefill.py" "$pgbase_port" "$keys" "$history"
fi
[ "$with_etcd" -eq 1 ] && python3 "$etcd_scripts/prefill.py" etcd "$etcd_port" "$keys"
awk -v s="$started" -v e="$(date +%s.%N)" -v n="$keys" -v h="$history" \
  'BEGIN { printf "bench/postgres: %d keys and one key of %d revisions stored, %.1f s\n", n, h, e - s }'
echo "bench/postgres: servers (PostgreSQL too) on CPUs $server_set, wrk -t$client_threads" \
  "-c$connections -d${seconds}s on CPUs $client_set, data in $bench_dir ($(stat -f -c %T "$bench_dir"))"

# requests/s of one wrk run: <threads> <connections> <url> <script> <script arguments...>
measure() {
  local threads=$1 conns=$2 url=$3 script=$4 report failed
  shift 4
  report=$(taskset -c "$client_set" wrk -t "$threads" -c "$conns" -d "${seconds}s" -s "$script" "$url" -- "$@")
  failed=$(awk '/Non-2xx or 3xx responses:/ { print $NF } /Socket errors:/ { print }' <<< "$report")
  if [ -n "$failed" ]; then
    echo "bench/postgres: failed requests against $url: $failed" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ { print $2 }' <<< "$report"
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

declare -A results
# One kind of run on every side, the order rotating by round: <kind> then "<side>|<command>"...
run_kind() {
  local kind=$1 round n i side
  shift
  local sides=("$@")
  n=${#sides[@]}
  for round in $(seq "$rounds"); do
    for i in $(seq 0 $((n - 1))); do
      local entry=${sides[$(((i + round) % n))]}
      side=${entry%%|*}
      results["$kind $side"]+="$(eval "${entry#*|}") "
    done
  done
}

pg_url="http://127.0.0.1:$pgdrv_port"
file_url="http://127.0.0.1:$filedrv_port"
append_sides=("postgres|measure $client_threads $connections $pg_url $here/../keys/post.lua $keys"
  "file|measure $client_threads $connections $file_url $here/../keys/post.lua $keys")
read_sides=("postgres|measure $client_threads $connections $pg_url $here/../keys/get.lua $keys"
  "file|measure $client_threads $connections $file_url $here/../keys/get.lua $keys")
if [ -n "$baseline_bin" ]; then
  append_sides+=("postgres-baseline|measure $client_threads $connections http://127.0.0.1:$pgbase_port $here/../keys/post.lua $keys")
fi
if [ "$with_etcd" -eq 1 ]; then
  etcd_url="http://127.0.0.1:$etcd_port"
  append_sides+=("etcd|measure $client_threads $connections $etcd_url $etcd_scripts/kv.lua $keys put")
  read_sides+=("etcd|measure $client_threads $connections $etcd_url $etcd_scripts/kv.lua $keys range")
fi
run_kind appends "${append_sides[@]}"
run_kind reads "${read_sides[@]}"
run_kind history \
  "postgres deep|measure 1 1 $pg_url $here/deep.lua" "postgres fresh|measure 1 1 $pg_url $here/fresh.lua"

med() {
  # shellcheck disable=SC2086
  median ${results["$1"]}
}
echo "rounds ($rounds, order rotating): requests/s per run"
for key in "${!results[@]}"; do echo "  $key: ${results[$key]}"; done | sort
echo "medians:"
for side in postgres file etcd; do
  [ -n "${results["appends $side"]:-}" ] || continue
  echo "appends $side: $(med "appends $side")/s   reads $side: $(med "reads $side")/s"
done
if [ -n "$baseline_bin" ]; then
  echo "appends postgres-baseline: $(med "appends postgres-baseline")/s"
  echo "appends ratio postgres/postgres-baseline:" \
    "$(ratio "$(med "appends postgres")" "$(med "appends postgres-baseline")")"
fi
change_rows() {
  "$pg_bin/psql" -X -A -t -h "$work/pg" -p 5432 -U tessaran -d "$1" \
    -c "SELECT COUNT(*), COALESCE(MAX(change_id), 0) FROM tessaran_changes" | tr '|' ' '
}
echo "change table rows, highest change number: postgres $(change_rows postgres)"
if [ -n "$baseline_bin" ]; then
  echo "change table rows, highest change number: postgres-baseline $(change_rows baseline)"
fi
echo "appends ratio postgres/file: $(ratio "$(med "appends postgres")" "$(med "appends file")")," \
  "reads ratio postgres/file: $(ratio "$(med "reads postgres")" "$(med "reads file")")"
if [ "$with_etcd" -eq 1 ]; then
  echo "appends ratio postgres/etcd: $(ratio "$(med "appends postgres")" "$(med "appends etcd")")," \
    "reads ratio postgres/etcd: $(ratio "$(med "reads postgres")" "$(med "reads etcd")")"
fi
echo "history, one connection: postgres deep $(med "history postgres deep")/s, fresh $(med "history postgres fresh")/s," \
  "ratio $(ratio "$(med "history postgres deep")" "$(med "history postgres fresh")") (goal >= 0.80)"
