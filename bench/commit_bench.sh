#!/usr/bin/env bash
# Times full copies, where every file is written and takes its name at the
# end: zeltra /S /Q /O beside cp on the same trees, in one run.
#
#   bench/commit_bench.sh [ZELTRA_BINARY [BASELINE_BINARY]]
#
# The binary defaults to build/zeltra. With a second binary (another
# build of zeltra, such as the main branch's), it is timed too, so that the
# two can be compared on the same machine at the same time. The cases:
#   - 100,000 small files, 100 per directory, into an empty destination;
#   - the same files over older copies of them, each file replaced;
#   - one file of 1 GiB into an empty destination.
# Trees are built under $BENCH_DIR (default: a fresh directory in /tmp,
# removed at the end). Each tool runs $RUNS times (default 3) on each case,
# the destination made afresh before every run and the page cache left
# warm; the best time counts. The tools run with no controlling terminal and
# their output thrown away.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
zeltra=$(realpath "${1:-$here/../build/zeltra}")
baseline=${2:+$(realpath "$2")}
runs=${RUNS:-3}
[[ -x $zeltra ]] || { echo "no zeltra binary at $zeltra" >&2; exit 1; }
[[ -z $baseline || -x $baseline ]] || { echo "no zeltra binary at $baseline" >&2; exit 1; }

owned=0
if [[ -z ${BENCH_DIR:-} ]]; then
  BENCH_DIR=$(mktemp -d /tmp/zeltra-commit-bench-XXXXXX)
  owned=1
fi
cleanup() { if ((owned)); then rm -rf "$BENCH_DIR"; fi; }
trap cleanup EXIT

# The destination of one case, made afresh: empty, or older copies of the
# source's files.
fresh_dst() {
  local dir=$1 kind=$2
  rm -rf "$dir/dst"
  if [[ $kind == replace ]]; then
    cp -r "$dir/src" "$dir/dst"
    find "$dir/dst" -type f -exec touch -d @1600000000 {} +
  else
    mkdir "$dir/dst"
  fi
}

# Seconds of the best of $runs runs of the command on a fresh destination.
best() {
  local dir=$1 kind=$2
  shift 2
  local best_ns=
  for ((i = 0; i < runs; i++)); do
    fresh_dst "$dir" "$kind"
    sync
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 </dev/null || { echo "failed: $*" >&2; exit 1; }
    t1=$(date +%s%N)
    local d=$((t1 - t0))
    if [[ -z $best_ns ]] || ((d < best_ns)); then best_ns=$d; fi
  done
  awk -v ns="$best_ns" 'BEGIN { printf "%.3f", ns / 1e9 }'
}

run_zeltra() { ZELTRA_DRIVES="S=$2/src;D=$2/dst" setsid --wait "$1" /S /Q /O 'S:\' 'D:\'; }
run_cp() { setsid --wait cp -r --preserve=mode,timestamps "$1/src/." "$1/dst"; }

# Whether the destination is a whole copy of the source.
check_copy() {
  diff -r "$1/src" "$1/dst" >/dev/null || { echo "warning: $1/dst differs from its source" >&2; }
}

small="$BENCH_DIR/small"
python3 "$here/scan_tree.py" "$small" 100000 100 >/dev/null
rm -rf "$small/dst"
big="$BENCH_DIR/big"
mkdir -p "$big/src"
head -c $((1 << 30)) /dev/urandom >"$big/src/big.dat"
touch -d @1700000000 "$big/src/big.dat"

header=(case zeltra cp cp/z)
[[ -n $baseline ]] && header+=(baseline base/z)
printf '%-34s' "${header[0]}"
printf ' %9s' "${header[@]:1}"
echo
for spec in "$small:new:100,000 small files, new" "$small:replace:100,000 small files, replaced" \
  "$big:new:1 GiB file, new"; do
  IFS=: read -r dir kind label <<<"$spec"
  z=$(best "$dir" "$kind" run_zeltra "$zeltra" "$dir")
  check_copy "$dir"
  c=$(best "$dir" "$kind" run_cp "$dir")
  row=$(awk -v z="$z" -v c="$c" 'BEGIN { printf "%8.3fs %8.3fs %9.2f", z, c, c / z }')
  if [[ -n $baseline ]]; then
    b=$(best "$dir" "$kind" run_zeltra "$baseline" "$dir")
    check_copy "$dir"
    row+=$(awk -v z="$z" -v b="$b" 'BEGIN { printf " %8.3fs %9.2f", b, b / z }')
  fi
  printf '%-34s %s\n' "$label" "$row"
done
