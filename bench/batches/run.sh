#!/usr/bin/env bash
# The store's side of batches and compaction, in process with the real drivers (batch_bench), on
# the disk of TMPDIR:
# - batch: journal and storage_sync; ROUNDS runs each of BATCH_ROUNDS rounds of 100 puts to 100
#   keys, as 100 single appends one after the other against one batch of the 100 (goals: 5x the
#   puts per second), and under strace the syncs of each (goal: 20x fewer): those a reply waits
#   for (the journal's) and all of them, the background saver's and the clean stop's included.
# - history: revisions_keep = 100; appends to a key compacted to its last 100 revisions after
#   100,000 appends against appends to a fresh key (goal: at least 0.9x), in the
#   default mode and with the journal, APPENDS (3,000) and JOURNAL_APPENDS (60,000) timed appends,
#   medians over ROUNDS. The fresh key starts empty and is compacted once it has 100 revisions.
# Usage: bench/batches/run.sh <build-dir>
set -euo pipefail

build_dir="$(cd "${1:?usage: run.sh <build-dir>}" && pwd)"
bench_bin="$build_dir/bench/batch_bench"
rounds=${ROUNDS:-3}
batch_rounds=${BATCH_ROUNDS:-100}
# Timed appends: about a second's worth in each mode.
appends_default=${APPENDS:-3000}
appends_journal=${JOURNAL_APPENDS:-60000}
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/../lib.sh"

for tool in strace "$bench_bin"; do
  command -v "$tool" >/dev/null || { echo "bench/batches: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/var/tmp}/batch_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# settings <name> <lines...>: a settings file for a fresh storage directory.
settings() {
  local name=$1
  shift
  rm -rf "${work:?}/$name"
  mkdir -p "$work/$name/warehouse"
  { echo "storage_target = $work/$name/warehouse"; echo "serde_driver = filesystem"
    printf '%s\n' "$@"; } > "$work/$name/s.conf"
  echo "$work/$name/s.conf"
}

rate() { awk '{ print $6 }' <<<"$1" | tr -d '/s'; }

echo "== batches: 100 puts as one batch against 100 single appends (journal, storage_sync)"
singles=() batches=()
for _ in $(seq "$rounds"); do
  conf=$(settings batch "storage_journal = true" "storage_sync = true")
  singles+=("$(rate "$("$bench_bin" "$conf" singles "$batch_rounds" 2>/dev/null)")")
  conf=$(settings batch "storage_journal = true" "storage_sync = true")
  batches+=("$(rate "$("$bench_bin" "$conf" batches "$batch_rounds" 2>/dev/null)")")
done
s=$(median "${singles[@]}") b=$(median "${batches[@]}")
echo "puts/s: singles $s, batches $b, ratio $(awk -v a="$b" -v b="$s" 'BEGIN { printf "%.1f", a / b }')x"
for part in singles batches; do
  conf=$(settings batch "storage_journal = true" "storage_sync = true")
  strace -f -y -e trace=fsync,fdatasync -o "$work/$part.strace" \
    "$bench_bin" "$conf" "$part" "$batch_rounds" >/dev/null 2>&1
  all=$(grep -c 'sync(' "$work/$part.strace" || true)
  journal=$(grep -c '\.journal-' "$work/$part.strace" || true)
  echo "syncs for $((batch_rounds * 100)) puts, $part: journal (replies wait) $journal, all $all"
  eval "${part}_journal=$journal ${part}_all=$all"
done
echo "fewer syncs: journal $(awk -v a="$singles_journal" -v b="$batches_journal" 'BEGIN { printf "%.1f", a / b }')x," \
  "all $(awk -v a="$singles_all" -v b="$batches_all" 'BEGIN { printf "%.1f", a / b }')x"

echo "== compacted history: appends to a key kept at 100 revisions after 100,000 appends against a fresh key"
for mode in default journal; do
  extra=()
  appends=$appends_default
  if [ "$mode" = journal ]; then
    extra=("storage_journal = true")
    appends=$appends_journal
  fi
  compacted=() fresh=()
  for _ in $(seq "$rounds"); do
    conf=$(settings history "revisions_keep = 100" "${extra[@]}")
    compacted+=("$(rate "$("$bench_bin" "$conf" history "$appends" 2>/dev/null)")")
    conf=$(settings history "revisions_keep = 100" "${extra[@]}")
    fresh+=("$(rate "$("$bench_bin" "$conf" fresh "$appends" 2>/dev/null)")")
  done
  c=$(median "${compacted[@]}") f=$(median "${fresh[@]}")
  echo "$mode: appends/s compacted $c, fresh $f, ratio $(awk -v a="$c" -v b="$f" 'BEGIN { printf "%.2f", a / b }')"
done
