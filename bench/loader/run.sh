#!/usr/bin/env bash
# Benchmark of the start-up tree loader: node files from vendrik (10,000; with BENCH_SCALE=1
# 100,000 and 1,000,000) are loaded by the server, side by side with raw_read_loop, which lists the same directory and
# reads every file with one thread per CPU and nothing else. Both run warm (one unmeasured read
# first), alternating, ROUNDS times each; medians are printed. The server's time runs from exec
# to its log line "All nodes could be loaded" (and to the first accepted connection); its
# resident memory is read once loaded, and beside an empty-store server gives bytes per node.
# Usage: bench/loader/run.sh <build-dir>
#   BENCH_SCALE=1       the scale sizes (make bench-scale); SKIP_MILLION=1 leaves out 1,000,000
#   ROUNDS              measured rounds per size (default 3)
#   LOADER_BENCH_DIR    where the temporary directories go (default $TMPDIR or /tmp)
set -euo pipefail

build="$(cd "${1:?usage: run.sh <build-dir>}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
rounds=${ROUNDS:-3}
cmake --build "$build" --target tessaran vendrik loader_raw_read_loop >/dev/null
tessaran="$build/bin/tessaran"
vendrik="$build/bin/vendrik"
raw="$build/bench/loader_raw_read_loop"
threads=$(nproc)
# BENCH_SCALE=1 (make bench-scale) loads 100,000 and 1,000,000 files; otherwise 10,000.
sizes=(10000)
if [ "${BENCH_SCALE:-0}" = 1 ]; then
  sizes=(100000 1000000)
fi
if [ "${SKIP_MILLION:-0}" = 1 ] && [ "${BENCH_SCALE:-0}" = 1 ]; then
  sizes=(100000)
fi

work="$(mktemp -d "${LOADER_BENCH_DIR:-${TMPDIR:-/tmp}}/loader_bench.XXXXXX")"
cleanup() {
  local pidfile
  for pidfile in "$work"/*/server.pid; do
    if [ -f "$pidfile" ]; then
      kill -9 "$(cat "$pidfile")" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

median() { python3 -c 'import statistics, sys; print(statistics.median(float(v) for v in sys.argv[1:]))' "$@"; }

# Whether the file system under the work directory has room for <files> small files: one block
# and an inode each, a quarter more for the directory itself, and never less than 4 GB.
has_room() {
  local files=$1 block avail inodes need
  block=$(stat -f -c %S "$work")
  avail=$(df --output=avail -B1 "$work" | tail -1)
  inodes=$(df --output=iavail "$work" | tail -1)
  need=$((files * (block + 256) * 5 / 4))
  ((need >= 4000000000)) || need=4000000000
  if ((avail < need)); then
    echo "bench/loader: skipping $files files: $((avail / 1000000)) MB free, $((need / 1000000)) MB needed"
    return 1
  fi
  # iavail is 0 where the file system allocates inodes on demand.
  if ((inodes > 0 && inodes < files + 1000)); then
    echo "bench/loader: skipping $files files: only $inodes inodes free"
    return 1
  fi
}

# Warns when the page cache cannot hold every file beside what the runs need.
check_memory() {
  local files=$1 page available
  page=$(getconf PAGESIZE)
  available=$(($(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo) * 1024))
  if ((available < files * (page + 1024) + 2000000000)); then
    echo "bench/loader: note: $((available / 1000000)) MB available; the files may not stay cached"
  fi
}

mkdir "$work/empty" "$work/empty-store"
read -r _ _ base_kib _ <<< "$(python3 "$here/measure.py" server "$tessaran" "$work/empty" \
  "$work/empty-store" "$(free_port)")"
echo "bench/loader: $threads CPUs, raw_read_loop with $threads threads, $rounds rounds per size," \
  "files in $work"
echo "empty-store server: VmRSS $base_kib KiB"

declare -A start_of rss_of
for count in "${sizes[@]}"; do
  has_room "$count" || continue
  check_memory "$count"
  store="$work/store-$count"
  mkdir "$store" "$work/server-$count"
  phase=$SECONDS
  generated=$("$vendrik" -target "$store" -objects "$count")
  [[ "$generated" == "$count generic JSON objects were generated"* ]] || {
    echo "bench/loader: vendrik: $generated" >&2
    exit 1
  }
  echo "$count files generated in $((SECONDS - phase)) s"
  python3 "$here/measure.py" raw "$raw" "$store" "$threads" >/dev/null
  raw_times=() load_times=() listen_times=() rss_values=() ratios=()
  for ((round = 1; round <= rounds; round++)); do
    port=$(free_port)
    if ((round % 2 == 1)); then
      read -r r _ files <<< "$(python3 "$here/measure.py" raw "$raw" "$store" "$threads")"
      read -r s l k loaded <<< "$(python3 "$here/measure.py" server "$tessaran" \
        "$work/server-$count" "$store" "$port")"
    else
      read -r s l k loaded <<< "$(python3 "$here/measure.py" server "$tessaran" \
        "$work/server-$count" "$store" "$port")"
      read -r r _ files <<< "$(python3 "$here/measure.py" raw "$raw" "$store" "$threads")"
    fi
    if [ "$files" != "$count" ] || [ "$s" = - ]; then
      echo "bench/loader: raw read saw $files files, the server logged ${loaded:-nothing} loaded" >&2
      exit 1
    fi
    raw_times+=("$r") load_times+=("$s") listen_times+=("$l") rss_values+=("$k")
    ratios+=("$(awk -v s="$s" -v r="$r" 'BEGIN { print s / r }')")
    awk -v n="$count" -v i="$round" -v r="$r" -v s="$s" -v l="$l" -v k="$k" -v c="$loaded" \
      'BEGIN { printf "  %d files round %d: raw %.3f s, start-up %.3f s (listening %.3f s), " \
        "ratio %.2f, VmRSS %d KiB, logged %d loaded\n", n, i, r, s, l, s / r, k, c }'
  done
  r=$(median "${raw_times[@]}")
  s=$(median "${load_times[@]}")
  l=$(median "${listen_times[@]}")
  k=$(median "${rss_values[@]}")
  start_of[$count]=$s
  rss_of[$count]=$k
  awk -v n="$count" -v r="$r" -v s="$s" -v l="$l" -v k="$k" -v b="$base_kib" \
    -v q="$(median "${ratios[@]}")" 'BEGIN {
      printf "%d files: raw read %.3f s, start-up %.3f s (listening %.3f s), ratio start-up/raw %.2f " \
        "(goal <= 1.2; median of the rounds %.2f)\n", n, r, s, l, s / r, q
      printf "%d files: VmRSS %.1f MiB (empty store %.1f MiB), %.0f bytes per node (goal <= 300)\n",
        n, k / 1024, b / 1024, (k - b) * 1024 / n }'
  phase=$SECONDS
  rm -rf "$store"
  echo "$count files removed in $((SECONDS - phase)) s"
done

if [ -n "${start_of[1000000]:-}" ] && [ -n "${start_of[100000]:-}" ]; then
  awk -v s1="${start_of[100000]}" -v s2="${start_of[1000000]}" -v k1="${rss_of[100000]}" \
    -v k2="${rss_of[1000000]}" -v b="$base_kib" 'BEGIN {
      printf "growth 100,000 -> 1,000,000 files (10 is linear): start-up %.2f, VmRSS %.2f, " \
        "VmRSS above the empty store %.2f\n", s2 / s1, k2 / k1, (k2 - b) / (k1 - b) }'
fi
