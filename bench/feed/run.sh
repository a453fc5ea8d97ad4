#!/usr/bin/env bash
# The change feed against etcd's watch from Debian (through its JSON gateway's streaming
# /v3/watch), side by side in one run: both servers on the same SERVER_CPUS CPUs (2), the load
# tool (feed_watch_load) and wrk on the rest, the same writer rate and the same number of
# watchers on each; tessaran with storage_sync and storage_journal (etcd syncs every write).
# - latency: WATCHERS (1,000) streams while a writer stores fresh keys at LATENCY_RATE writes/s;
#   per event and watcher the time from the write's acknowledgement to the event's arrival
#   (goal: tessaran's p99 at most 0.5x etcd's); rounds alternate the order, medians;
# - throughput: the same watchers at the writer rates of RATES, each server up to the first rate
#   it does not sustain (every acknowledged write at every watcher, within 1 s of the last
#   acknowledgement, at 0.95 of the rate at least); events delivered per second at each one's
#   highest sustained rate (goal: at least 2x etcd's) and the server's CPU per delivered event at
#   the highest rate both sustain (goal: at most 0.5x);
# - idle: IDLE_STREAMS (10,000) streams open and idle: the server's resident memory per stream
#   above the same server without them (goal: at most 8 KiB), and the GET rate of wrk on other
#   connections with them against without them, rounds alternating (goal: at least 0.9x).
# Usage: bench/feed/run.sh <build-dir>
#   (LOADS ("latency throughput idle"), WATCHERS, LATENCY_RATE, RATES, IDLE_STREAMS, WRITERS,
#    SECONDS_PER_RUN, ROUNDS, IDLE_ROUNDS (5), KEYS, CONNECTIONS, SERVER_CPUS, BENCH_DIR, ETCD may be set;
#    TESSARAN_SETTINGS: settings lines of the tessaran side, separated by ";")
set -euo pipefail

build_dir="$(cd "${1:?usage: run.sh <build-dir>}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
tessaran_bin=${TESSARAN:-$build_dir/bin/tessaran}
load_bin="$build_dir/bench/feed_watch_load"
etcd_bin=${ETCD:-/usr/bin/etcd}
loads=${LOADS:-latency throughput idle}
watchers=${WATCHERS:-1000}
latency_rate=${LATENCY_RATE:-10}
rates=${RATES:-10 20 40 80 160 320 640 1280 2560}
idle_streams=${IDLE_STREAMS:-10000}
writers=${WRITERS:-64}
seconds=${SECONDS_PER_RUN:-5}
rounds=${ROUNDS:-3}
# The GET rates with and without the idle streams scatter most on a shared machine.
idle_rounds=${IDLE_ROUNDS:-5}
keys=${KEYS:-1000}
connections=${CONNECTIONS:-64}
bench_dir=${BENCH_DIR:-/var/tmp}
tessaran_settings=${TESSARAN_SETTINGS:-storage_sync = true;storage_journal = true}

for tool in wrk taskset python3 curl "$etcd_bin" "$tessaran_bin" "$load_bin"; do
  command -v "$tool" >/dev/null || { echo "bench/feed: $tool is missing" >&2; exit 1; }
done
cpus=$(nproc)
if [ "$cpus" -lt 4 ]; then
  echo "bench/feed: needs at least 4 CPUs" >&2
  exit 1
fi
server_cpus=${SERVER_CPUS:-2}
server_set="0-$((server_cpus - 1))"
client_set="$server_cpus-$((cpus - 1))"
client_threads=$((cpus - server_cpus))
load_threads=$((client_threads < 8 ? client_threads : 8))
# Every stream is a descriptor of the server and of the load tool.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((idle_streams + 1000)) ]; then
  echo "bench/feed: $idle_streams streams need more descriptors than $(ulimit -n)" >&2
  exit 1
fi

case "$(stat -f -c %T "$bench_dir")" in
  tmpfs | ramfs)
    echo "bench/feed: $bench_dir is a memory file system; set BENCH_DIR to a directory on disk" >&2
    exit 1
    ;;
esac
work=$(mktemp -d "$bench_dir/feed_bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
source "$here/../lib.sh"

tessaran_port=$(free_port)
IFS=';' read -ra extra <<< "$tessaran_settings"
write_tessaran_conf "$work/tessaran" "$tessaran_port" "ctrl_changes_path = /changes" "${extra[@]}"
run_tessaran "$tessaran_bin" "$work/tessaran"
tessaran_pid=$!
pids+=("$tessaran_pid")
wait_for_port "$tessaran_port" || { cat "$work/tessaran/stderr.txt" >&2; exit 1; }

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

port_of() { if [ "$1" = tessaran ]; then echo "$tessaran_port"; else echo "$etcd_port"; fi; }
pid_of() { if [ "$1" = tessaran ]; then echo "$tessaran_pid"; else echo "$etcd_pid"; fi; }

# The value of one name=value figure of the load tool's line.
figure() {
  tr ' ' '\n' <<< "$1" | awk -F= -v name="$2" '$1 == name { print $2 }'
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "inf"; else printf "%.2f", a / b }'
}

# One run of the watchers and the writer against a server: <server> <watchers> <rate>; prints the
# tool's line. Runs are apart by a pause, so that one's leftovers do not load the next.
watch_run() {
  local line
  sleep 1
  line=$(taskset -c "$client_set" "$load_bin" "$1" "$(port_of "$1")" --watchers "$2" --rate "$3" \
    --seconds "$seconds" --writers "$writers" --threads "$load_threads" --drain 3 \
    --server-pid "$(pid_of "$1")") || { echo "bench/feed: the load against $1 failed: $line" >&2; exit 1; }
  echo "$line"
}

# Whether a run's line shows the rate sustained: <line> <rate>.
sustained() {
  awk -v w="$(figure "$1" write_rate)" -v r="$2" -v m="$(figure "$1" missing)" \
    -v d="$(figure "$1" dropped)" -v lag="$(figure "$1" lag_ms)" \
    'BEGIN { exit !(w >= 0.95 * r && m == 0 && d == 0 && lag <= 1000) }'
}

# What a run fell short in: <line> <rate>.
shortfall() {
  local reasons=()
  awk -v w="$(figure "$1" write_rate)" -v r="$2" 'BEGIN { exit !(w < 0.95 * r) }' &&
    reasons+=("writes behind the rate")
  [ "$(figure "$1" missing)" != 0 ] && reasons+=("events missing after the drain")
  [ "$(figure "$1" dropped)" != 0 ] && reasons+=("streams dropped")
  awk -v lag="$(figure "$1" lag_ms)" 'BEGIN { exit !(lag > 1000) }' &&
    reasons+=("the last event more than 1 s after the last write")
  local joined
  joined=$(printf '%s; ' "${reasons[@]}")
  echo "${joined%; }"
}

short() {
  echo "p99 $(figure "$1" p99_us) us, p50 $(figure "$1" p50_us) us, $(figure "$1" write_rate) writes/s," \
    "$(figure "$1" events_per_s) events/s, $(figure "$1" cpu_us_per_event) us CPU/event," \
    "missing $(figure "$1" missing), lag $(figure "$1" lag_ms) ms, load tool $(figure "$1" client_cpus) CPUs"
}

summary=()

run_latency() {
  local round line ours=() theirs=() ratios=()
  echo "latency: $watchers watchers, $latency_rate writes/s for ${seconds}s, $rounds rounds, the order alternating"
  for round in $(seq "$rounds"); do
    local first=tessaran second=etcd
    ((round % 2 == 0)) && first=etcd second=tessaran
    for server in $first $second; do
      line=$(watch_run "$server" "$watchers" "$latency_rate")
      sustained "$line" "$latency_rate" || echo "  ($server did not sustain $latency_rate writes/s)"
      echo "  round $round $server: $(short "$line")"
      if [ "$server" = tessaran ]; then ours+=("$(figure "$line" p99_us)"); else theirs+=("$(figure "$line" p99_us)"); fi
    done
    ratios+=("$(ratio "${ours[-1]}" "${theirs[-1]}")")
  done
  summary+=("latency, $watchers watchers at $latency_rate writes/s: p99 tessaran $(median "${ours[@]}") us, etcd $(median "${theirs[@]}") us, ratio $(median "${ratios[@]}") (goal <= 0.50)")
}

# Climbs RATES against one server until it does not sustain one; sets best_rate, best_line and
# lines_by_rate[<rate>].
climb() {
  local server=$1 rate line
  best_rate=0 best_line=""
  for rate in $rates; do
    line=$(watch_run "$server" "$watchers" "$rate")
    if sustained "$line" "$rate"; then
      echo "  $server $rate writes/s: sustained: $(short "$line")"
      best_rate=$rate best_line=$line
      lines_by_rate["$server $rate"]=$line
      continue
    fi
    echo "  $server $rate writes/s: not sustained ($(shortfall "$line" "$rate")): $(short "$line")"
    break
  done
}

run_throughput() {
  declare -A lines_by_rate=()
  local ours_rate ours_line theirs_rate theirs_line both
  echo "throughput: $watchers watchers, writer rates $rates, ${seconds}s each"
  climb tessaran
  ours_rate=$best_rate ours_line=$best_line
  climb etcd
  theirs_rate=$best_rate theirs_line=$best_line
  if [ "$ours_rate" = 0 ] || [ "$theirs_rate" = 0 ]; then
    summary+=("throughput: a server sustained none of $rates (tessaran $ours_rate, etcd $theirs_rate)")
    return
  fi
  both=$((ours_rate < theirs_rate ? ours_rate : theirs_rate))
  local ours_events theirs_events ours_cpu theirs_cpu
  ours_events=$(figure "$ours_line" events_per_s)
  theirs_events=$(figure "$theirs_line" events_per_s)
  ours_cpu=$(figure "${lines_by_rate["tessaran $both"]}" cpu_us_per_event)
  theirs_cpu=$(figure "${lines_by_rate["etcd $both"]}" cpu_us_per_event)
  summary+=("throughput, $watchers watchers: tessaran $ours_events events/s at $ours_rate writes/s, etcd $theirs_events events/s at $theirs_rate writes/s, ratio $(ratio "$ours_events" "$theirs_events") (goal >= 2.00)")
  summary+=("CPU per delivered event at $both writes/s: tessaran $ours_cpu us, etcd $theirs_cpu us, ratio $(ratio "$ours_cpu" "$theirs_cpu") (goal <= 0.50)")
}

rss_kib() {
  awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"
}

# Opens the idle streams against a server and holds them; sets holder to the tool's pid.
open_idle() {
  local server=$1
  taskset -c "$client_set" "$load_bin" "$server" "$(port_of "$server")" --watchers "$idle_streams" \
    --hold 3600 --threads "$load_threads" >"$work/hold.txt" 2>&1 &
  holder=$!
  pids+=("$holder")
  for _ in $(seq 1200); do
    grep -q '^open' "$work/hold.txt" && return 0
    kill -0 "$holder" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench/feed: $idle_streams idle streams to $server did not open: $(cat "$work/hold.txt")" >&2
  exit 1
}

close_idle() {
  kill -TERM "$holder"
  wait "$holder" || true
  grep -q '^dropped=0 ' "$work/hold.txt" ||
    { echo "bench/feed: idle streams to $1 were dropped: $(cat "$work/hold.txt")" >&2; exit 1; }
  sleep 1
}

# "GET/s server-CPU-microseconds-per-GET" of wrk against a server: random reads of the keys
# stored before.
get_rate() {
  local report url before after
  url="http://127.0.0.1:$(port_of "$1")"
  before=$(cpu_ticks "$(pid_of "$1")")
  if [ "$1" = tessaran ]; then
    report=$(taskset -c "$client_set" wrk -t "$client_threads" -c "$connections" -d "${seconds}s" \
      -s "$here/../keys/get.lua" "$url" -- "$keys")
  else
    report=$(taskset -c "$client_set" wrk -t "$client_threads" -c "$connections" -d "${seconds}s" \
      -s "$here/../etcd/kv.lua" "$url" -- "$keys" range)
  fi
  after=$(cpu_ticks "$(pid_of "$1")")
  if grep -qE 'Non-2xx or 3xx responses:|Socket errors:' <<< "$report"; then
    echo "bench/feed: failed GETs against $1: $report" >&2
    exit 1
  fi
  awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    '/^Requests\/sec:/ { r = $2 } /requests in/ { n = $1 } END { printf "%s %.2f\n", r, t * 1e6 / hz / n }' \
    <<< "$report"
}

# Appends one GET run's rate and CPU to the arrays named: <rates> <cpus> <server>.
take_get() {
  local -n rates_of=$1 cpus_of=$2
  local rate cpu
  read -r rate cpu <<< "$(get_rate "$3")"
  rates_of+=("$rate") cpus_of+=("$cpu")
}

run_idle() {
  local server round before after per goals
  local without=() with=() without_cpu=() with_cpu=() ratios=() cpu_ratios=()
  python3 "$here/../etcd/prefill.py" tessaran "$tessaran_port" "$keys"
  python3 "$here/../etcd/prefill.py" etcd "$etcd_port" "$keys"
  echo "idle: $idle_streams streams; GET of $keys keys from wrk -t$client_threads -c$connections" \
    "-d${seconds}s, $idle_rounds rounds, the order alternating"
  for server in tessaran etcd; do
    without=() with=() without_cpu=() with_cpu=() ratios=() cpu_ratios=()
    get_rate "$server" >/dev/null
    before=$(rss_kib "$(pid_of "$server")")
    open_idle "$server"
    sleep 2
    after=$(rss_kib "$(pid_of "$server")")
    per=$(awk -v a="$after" -v b="$before" -v n="$idle_streams" 'BEGIN { printf "%.2f", (a - b) / n }')
    echo "  $server: resident $before KiB without the streams, $after KiB with them: $per KiB per stream"
    for round in $(seq "$idle_rounds"); do
      if ((round % 2 == 1)); then
        take_get with with_cpu "$server"
        close_idle "$server"
        take_get without without_cpu "$server"
      else
        take_get without without_cpu "$server"
        open_idle "$server"
        take_get with with_cpu "$server"
      fi
      ratios+=("$(ratio "${with[-1]}" "${without[-1]}")")
      cpu_ratios+=("$(ratio "${with_cpu[-1]}" "${without_cpu[-1]}")")
      echo "  round $round $server: with the streams ${with[-1]} GET/s ${with_cpu[-1]} us CPU/GET," \
        "without ${without[-1]} GET/s ${without_cpu[-1]} us CPU/GET, ratio ${ratios[-1]}, CPU ratio ${cpu_ratios[-1]}"
    done
    if kill -0 "$holder" 2>/dev/null; then close_idle "$server"; fi
    goals=""
    [ "$server" = tessaran ] && goals=" (goals: <= 8 KiB; ratio >= 0.90)"
    summary+=("idle, $server: $per KiB resident per stream; with $idle_streams streams $(median "${with[@]}") GET/s $(median "${with_cpu[@]}") us CPU/GET, without $(median "${without[@]}") GET/s $(median "${without_cpu[@]}") us CPU/GET, ratio $(median "${ratios[@]}"), CPU ratio $(median "${cpu_ratios[@]}")$goals")
  done
}

echo "bench/feed: servers on CPUs $server_set, feed_watch_load ($load_threads threads, $writers" \
  "writer connections) and wrk on CPUs $client_set; data in $bench_dir ($(stat -f -c %T "$bench_dir"));" \
  "tessaran with: $tessaran_settings"
for load in $loads; do
  case $load in
    latency) run_latency ;;
    throughput) run_throughput ;;
    idle) run_idle ;;
    *) echo "bench/feed: unknown load $load" >&2; exit 1 ;;
  esac
done
echo "medians:"
printf '%s\n' "${summary[@]}"
