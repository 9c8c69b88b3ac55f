#!/usr/bin/env bash
# Times a run over trees where nothing is out of date: zeltra /S /Q against
# rsync -rt --update and cp -ru on the same trees, side by side.
#
#   bench/scan_bench.sh [ZELTRA_BINARY]
#
# The binary defaults to build/zeltra. Trees are built under $BENCH_DIR
# (default: a fresh directory in /tmp, removed at the end). Each tool runs
# $RUNS times (default 5) on each tree after one warm-up run; the best time
# counts. The tools run with no controlling terminal and their output thrown
# away. The last column is zeltra's peak memory in one more run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
zeltra=$(realpath "${1:-$here/../build/zeltra}")
runs=${RUNS:-5}
[[ -x $zeltra ]] || { echo "no zeltra binary at $zeltra" >&2; exit 1; }
if ! command -v rsync >/dev/null || [[ ! -x /usr/bin/time ]]; then
  apt-get install -y rsync time >/dev/null || { echo "rsync or time is missing" >&2; exit 1; }
fi

owned=0
if [[ -z ${BENCH_DIR:-} ]]; then
  BENCH_DIR=$(mktemp -d /tmp/zeltra-bench-XXXXXX)
  owned=1
fi
cleanup() { if (( owned )); then rm -rf "$BENCH_DIR"; fi; }
trap cleanup EXIT

# Seconds of the best of $runs runs of the command, after a warm-up run.
best() {
  "$@" >/dev/null 2>&1 </dev/null || { echo "failed: $*" >&2; exit 1; }
  local best_ns=
  for ((i = 0; i < runs; i++)); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 </dev/null
    t1=$(date +%s%N)
    local d=$((t1 - t0))
    if [[ -z $best_ns ]] || ((d < best_ns)); then best_ns=$d; fi
  done
  awk -v ns="$best_ns" 'BEGIN { printf "%.3f", ns / 1e9 }'
}

# Each tool runs the same way, in a new session without a terminal, so that
# zeltra draws no status line and all three pay the same for starting.
run_zeltra() { ZELTRA_DRIVES="S=$1;D=$2" setsid --wait "$zeltra" /S /Q 'S:\' 'D:\'; }
run_rsync() { setsid --wait rsync -rt --update "$1/" "$2/"; }
run_cp() { setsid --wait cp -ru "$1/." "$2"; }

# Peak memory of a command and what it waited for, in megabytes.
peak_mb() {
  /usr/bin/time -f '%M' -o "$BENCH_DIR/rss" "$@" </dev/null >/dev/null 2>&1
  awk '{ printf "%.1f", $1 / 1024 }' "$BENCH_DIR/rss"
}

printf '%-28s %9s %9s %9s %9s %9s %12s %10s\n' tree zeltra rsync cp rsync/z cp/z "zeltra/file" "zeltra MB"
for spec in "tree:100000:100" "flat:1000:0" "flat:10000:0" "flat:100000:0"; do
  IFS=: read -r kind files per_dir <<<"$spec"
  dir="$BENCH_DIR/$kind-$files"
  python3 "$here/scan_tree.py" "$dir" "$files" "$per_dir" >/dev/null
  before=$(find "$dir/dst" -newer "$dir/src" | wc -l)
  z=$(best run_zeltra "$dir/src" "$dir/dst")
  r=$(best run_rsync "$dir/src" "$dir/dst")
  c=$(best run_cp "$dir/src" "$dir/dst")
  m=$(ZELTRA_DRIVES="S=$dir/src;D=$dir/dst" peak_mb setsid --wait "$zeltra" /S /Q 'S:\' 'D:\')
  after=$(find "$dir/dst" -newer "$dir/src" | wc -l)
  [[ $before == "$after" ]] || echo "warning: a tool changed $dir/dst" >&2
  label="$files files"
  [[ $kind == tree ]] && label="$label, $per_dir per dir" || label="$label in one dir"
  awk -v l="$label" -v z="$z" -v r="$r" -v c="$c" -v n="$files" -v m="$m" 'BEGIN {
    printf "%-28s %8.3fs %8.3fs %8.3fs %9.2f %9.2f %10.2fus %10s\n", l, z, r, c, r / z, c / z, z / n * 1e6, m
  }'
  rm -rf "$dir"
done
