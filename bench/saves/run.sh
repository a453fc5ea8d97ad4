#!/usr/bin/env bash
# Saves of the plain store (no storage_sync, no journal) against the raw file-system work they
# stand for, on each file system named, side by side in the same run on the same server CPUs:
# - fresh: POST of a small object to fresh keys (a new server on an empty warehouse each round)
#   against durable_sync_loop without its syncs: a temporary file written and renamed to a new
#   name, one thread per wrk connection;
# - rewrite: POST to random keys of a store of KEYS node files (vendrik) against
#   keys_rewrite_loop rewriting a copy of the same files, one thread per wrk connection.
# The loop writes what the server wrote: fresh files of the size of the server's node files, and
# rewrites that make each file longer by what a POST made the server's files grow (each appends a
# revision), so both sides rewrite files of the same, growing sizes; the round lines say which.
# Rounds alternate the two sides; the summary gives medians over the rounds. Beside the rates it
# gives the CPU time of each side per file (the server's process, the loop's process), whose ratio
# (loop / server) is what the rates would compare as when both had the CPUs to themselves: on a
# shared machine the rates also say who got more of the contended CPUs.
# File systems (FILESYSTEMS, default "dir ext4 xfs"): dir is the directory SAVES_DIR (default
# TMPDIR or /var/tmp), ext4 and xfs are images made with the default mkfs, loop-mounted under a
# private directory of SAVES_DIR and removed at the end (root only; skipped otherwise).
# Usage: bench/saves/run.sh <build-dir>
#   (FILESYSTEMS, LOADS ("fresh rewrite"), SAVES_DIR, KEYS, CONNECTIONS, SECONDS_PER_RUN, ROUNDS,
#   SERVER_CPUS may be set;
#   TESSARAN="<binary> ..." runs other server builds: each round measures each of them in turn
#   beside the same loop run, so that builds compare side by side on a shared machine)
set -euo pipefail

build_dir="$(cd "${1:?usage: run.sh <build-dir>}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
read -ra tessaran_bins <<< "${TESSARAN:-$build_dir/bin/tessaran}"
vendrik_bin="$build_dir/bin/vendrik"
rewrite_bin="$build_dir/bench/keys_rewrite_loop"
create_bin="$build_dir/bench/durable_sync_loop"
filesystems=${FILESYSTEMS:-dir ext4 xfs}
loads=${LOADS:-fresh rewrite}
base_dir=${SAVES_DIR:-${TMPDIR:-/var/tmp}}
keys=${KEYS:-10000}
connections=${CONNECTIONS:-64}
seconds=${SECONDS_PER_RUN:-6}
rounds=${ROUNDS:-3}
image_size=${IMAGE_SIZE:-16G}

for tool in wrk taskset python3 "${tessaran_bins[@]}" "$vendrik_bin" "$rewrite_bin" "$create_bin"; do
  command -v "$tool" >/dev/null || { echo "bench/saves: $tool is missing" >&2; exit 1; }
done
cpus=$(nproc)
if [ "$cpus" -lt 3 ]; then
  echo "bench/saves: needs at least 3 CPUs" >&2
  exit 1
fi
server_cpus=${SERVER_CPUS:-2}
server_set="0-$((server_cpus - 1))"
client_set="$server_cpus-$((cpus - 1))"
client_threads=$((cpus - server_cpus))

# shellcheck source=bench/lib.sh
source "$here/../lib.sh"

scratch=$(mktemp -d "$base_dir/saves_bench.XXXXXX")
server_pid=""
all_servers=()
mounted=""
cleanup() {
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null
  for pid in "${all_servers[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null || true
  # A loop still running keeps the mount busy for a moment; never remove files through a mount.
  if [ -n "$mounted" ] && ! umount "$mounted" && ! { sleep 2 && umount "$mounted"; }; then
    echo "bench/saves: $mounted is still mounted; left $scratch in place" >&2
    return
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# Mounts a fresh image of the file system type at $scratch/<type>; sets work to a directory on it.
mount_image() {
  local type=$1
  mkdir -p "$scratch/$type"
  truncate -s "$image_size" "$scratch/$type.img"
  "mkfs.$type" -q "$scratch/$type.img" >/dev/null
  mount -o loop "$scratch/$type.img" "$scratch/$type"
  mounted="$scratch/$type"
  work="$scratch/$type/bench"
  mkdir -p "$work"
}

unmount_image() {
  umount "$mounted"
  mounted=""
  rm -f "$scratch/$1.img"
}

# Starts the server build given on <dir>.
start_server() {
  local bin=$1 dir=$2 port
  port=$(free_port)
  write_tessaran_conf "$dir" "$port"
  run_tessaran "$bin" "$dir"
  server_pid=$!
  server_port=$port
  wait_for_port "$port" || { cat "$dir/stderr.txt" >&2; exit 1; }
}

stop_server() {
  kill -KILL "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# "requests/s requests server-CPU-microseconds-per-request" of one wrk run against the server:
# the Lua script and its arguments.
measure() {
  local url="http://127.0.0.1:$server_port" script=$1 report failed before after
  shift
  before=$(cpu_ticks "$server_pid")
  report=$(taskset -c "$client_set" wrk -t "$client_threads" -c "$connections" -d "${seconds}s" \
    --timeout 20s -s "$script" "$url" -- "$@")
  failed=$(awk '/Non-2xx or 3xx responses:/ { print $NF } /Socket errors:/ { print }' <<< "$report")
  if [ -n "$failed" ]; then
    echo "bench/saves: failed requests against $url: $failed" >&2
    exit 1
  fi
  after=$(cpu_ticks "$server_pid")
  awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    '/^Requests\/sec:/ { r = $2 } /requests in/ { n = $1 } END { printf "%s %d %.1f\n", r, n, t * 1e6 / hz / n }' \
    <<< "$report"
}

# Appends the rate and the CPU per file of a loop's output ("files nanoseconds CPU-nanoseconds").
loop_figures() {
  theirs+=("$(awk '{ printf "%.2f", $1 * 1e9 / $2 }' <<< "$1")")
  theirs_cpu+=("$(awk '{ printf "%.1f", $3 / 1e3 / $1 }' <<< "$1")")
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

node_bytes() {
  find "$1" -maxdepth 1 -name '*.json' -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'
}

average_node_file() {
  find "$1" -maxdepth 1 -name '*.json' -printf '%s\n' | awk '{ s += $1; n++ } END { print int(s / n) }'
}

# The figures of a load, a word per round each: ours_<build>, ours_cpu_<build> (the server
# builds by index), theirs, theirs_cpu (the loop).
reset_figures() {
  local build
  theirs=() theirs_cpu=()
  for build in "${!tessaran_bins[@]}"; do
    eval "ours_$build=() ours_cpu_$build=()"
  done
}

# Appends a server build's rate and CPU per request of a round.
server_figures() {
  local -n rates="ours_$1" cpus="ours_cpu_$1"
  rates+=("$2")
  cpus+=("$3")
}

# The build indexes in the order of a round: reversed in even rounds, so that no build always
# runs in the wake (the write-back) of another.
build_order() {
  local builds=("${!tessaran_bins[@]}") index
  if (($1 % 2 == 1)); then
    echo "${builds[@]}"
    return
  fi
  for ((index = ${#builds[@]} - 1; index >= 0; index--)); do
    echo -n "${builds[$index]} "
  done
  echo
}

# Prints one round: each build's figures and ratios against the loop's.
report_round() {
  local round=$1 loop=$2 build
  echo "  round $round: $loop ${theirs[-1]} files/s ${theirs_cpu[-1]} us CPU/file"
  for build in "${!tessaran_bins[@]}"; do
    # shellcheck disable=SC2178 # namerefs to the build's arrays
    local -n rates="ours_$build" cpus="ours_cpu_$build"
    echo "    ${tessaran_bins[$build]}: ${rates[-1]} POST/s ${cpus[-1]} us CPU/request," \
      "ratio $(ratio "${rates[-1]}" "${theirs[-1]}"), CPU ratio $(ratio "${theirs_cpu[-1]}" "${cpus[-1]}")"
    unset -n rates cpus
  done
}

# Summary lines of a load, one per build: medians over the rounds of its rates and of its ratios
# to the loop's figures of the same round.
summarise() {
  local name=$1 loop=$2 build round
  for build in "${!tessaran_bins[@]}"; do
    # shellcheck disable=SC2178 # namerefs to the build's arrays
    local -n rates="ours_$build" cpus="ours_cpu_$build"
    local ratios=() cpu_ratios=()
    for round in "${!rates[@]}"; do
      ratios+=("$(ratio "${rates[$round]}" "${theirs[$round]}")")
      cpu_ratios+=("$(ratio "${theirs_cpu[$round]}" "${cpus[$round]}")")
    done
    summary+=("$name, ${tessaran_bins[$build]}: tessaran $(median "${rates[@]}") POST/s $(median "${cpus[@]}") us CPU/request, $loop $(median "${theirs[@]}") files/s $(median "${theirs_cpu[@]}") us CPU/file, ratio $(median "${ratios[@]}"), CPU ratio $(median "${cpu_ratios[@]}")")
    unset -n rates cpus
  done
}

run_fresh() {
  local fs=$1 round bytes=200
  reset_figures
  fresh_tessaran() {
    local build rate cpu
    for build in $(build_order "$1"); do
      start_server "${tessaran_bins[$build]}" "$work/fresh$1"
      read -r rate _ cpu <<< "$(measure "$here/../durable/fresh.lua")"
      server_figures "$build" "$rate" "$cpu"
      bytes=$(average_node_file "$work/fresh$1/warehouse")
      stop_server
      rm -rf "$work/fresh$1"
    done
  }
  fresh_baseline() {
    mkdir -p "$work/loop$1"
    loop_figures "$(taskset -c "$server_set" "$create_bin" "$work/loop$1" "$connections" "$seconds" "$bytes" nosync)"
    rm -rf "$work/loop$1"
  }
  echo "$fs fresh: $rounds rounds, the order alternating"
  for round in $(seq "$rounds"); do
    sync
    if ((round % 2 == 1)); then
      fresh_tessaran "$round"
      fresh_baseline "$round"
    else
      fresh_baseline "$round"
      fresh_tessaran "$round"
    fi
    report_round "$round" "create loop ($bytes-byte files)"
  done
  summarise "$fs fresh" "create loop"
}

# Each build keeps a server of its own on a copy of the same store through the rounds.
run_rewrite() {
  local fs=$1 round growth=0 build store="$work/rewrite_store"
  local pids=() ports=()
  reset_figures
  mkdir -p "$store"
  "$vendrik_bin" -target "$store" -objects "$keys" >/dev/null
  cp -a "$store" "$work/rewrite_loop"
  for build in "${!tessaran_bins[@]}"; do
    mkdir -p "$work/rewrite_server$build"
    cp -a "$store" "$work/rewrite_server$build/warehouse"
    start_server "${tessaran_bins[$build]}" "$work/rewrite_server$build"
    pids+=("$server_pid") ports+=("$server_port")
    server_pid=""
    all_servers+=("${pids[-1]}")
  done
  rewrite_tessaran() {
    local before after rate requests cpu warehouse
    for build in $(build_order "$1"); do
      warehouse="$work/rewrite_server$build/warehouse"
      server_pid=${pids[$build]} server_port=${ports[$build]}
      before=$(node_bytes "$warehouse")
      read -r rate requests cpu <<< "$(measure "$here/../keys/post.lua" "$keys")"
      after=$(node_bytes "$warehouse")
      # Build 0's growth is the loop's: every build appends the same revisions.
      if ((build == 0)); then
        growth=$(((after - before) / requests))
      fi
      server_figures "$build" "$rate" "$cpu"
    done
    server_pid=""
  }
  rewrite_baseline() {
    loop_figures "$(taskset -c "$server_set" "$rewrite_bin" "$work/rewrite_loop" "$connections" "$seconds" "$growth")"
  }
  echo "$fs rewrite: $rounds rounds on $keys keys, the order alternating"
  for round in $(seq "$rounds"); do
    sync
    if ((round % 2 == 1)); then
      rewrite_tessaran "$round"
      rewrite_baseline
    else
      rewrite_baseline
      rewrite_tessaran "$round"
    fi
    report_round "$round" "rewrite loop (+$growth bytes a rewrite)"
  done
  for server_pid in "${pids[@]}"; do
    stop_server
  done
  all_servers=()
  rm -rf "$store" "$work"/rewrite_server* "$work/rewrite_loop"
  summarise "$fs rewrite" "rewrite loop"
}

echo "bench/saves: servers and loops on CPUs $server_set, wrk -t$client_threads -c$connections" \
  "-d${seconds}s on CPUs $client_set, loops with $connections threads"
summary=()
for fs in $filesystems; do
  case $fs in
    dir)
      work="$scratch/dir"
      mkdir -p "$work"
      ;;
    ext4 | xfs)
      if [ "$(id -u)" -ne 0 ] || ! command -v "mkfs.$fs" >/dev/null; then
        echo "bench/saves: $fs skipped (loop mounts need root and mkfs.$fs)"
        continue
      fi
      mount_image "$fs"
      ;;
    *) echo "bench/saves: unknown file system $fs" >&2; exit 1 ;;
  esac
  echo "$fs: $(df --output=fstype "$work" | tail -1) at $work"
  for load in $loads; do
    case $load in
      fresh) run_fresh "$fs" ;;
      rewrite) run_rewrite "$fs" ;;
      *) echo "bench/saves: unknown load $load" >&2; exit 1 ;;
    esac
  done
  [ -n "$mounted" ] && unmount_image "$fs"
done
echo "medians (ratio: POST/s over files/s, goal >= 0.90; CPU ratio: CPU per file over CPU per request):"
printf '%s\n' "${summary[@]}"
