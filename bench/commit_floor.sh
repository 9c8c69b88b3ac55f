#!/usr/bin/env bash
# What a full copy of small files costs at the least, by the way each file
# takes its name, beside cp and zeltra on the same tree, in one run.
#
#   bench/commit_floor.sh [ZELTRA_BINARY]
#
# Copies 100,000 small files ($FILES), 100 to a directory, into an empty
# destination: cp -r --preserve=timestamps; bench/commit_floor.cc writing
# each file under its name (what cp does), as an unnamed file linked when
# whole, and as an unnamed file with the DOS attribute store written before
# the link; the two durable ways (stale: named at the oldest DOS date and
# dated when its batch is on the disk; staged: named when its batch is on
# the disk); ordered: made on 4 threads and named one after another in the
# tree's order, the floor of copies made ahead that land in a run's order;
# and zeltra /S /Q /O (the binary defaults to build/zeltra). The
# ways of commit_floor make no check of anything, so they are the
# floor of each way on this machine. Each runs $RUNS times (default 5) in
# turn, on the processors $CPUS names (default 0: taskset -c 0; "all" for
# no taskset), the destination made afresh each time; prints the median
# wall time of each and its ratio to cp's.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
zeltra=$(realpath "${1:-$here/../build/zeltra}")
runs=${RUNS:-5}
files=${FILES:-100000}
cpus=${CPUS:-0}
[[ -x $zeltra ]] || { echo "no zeltra binary at $zeltra" >&2; exit 1; }

work=$(mktemp -d /var/tmp/zeltra-commit-floor-XXXXXX)
trap 'rm -rf "$work"' EXIT
c++ -O2 -std=c++20 -o "$work/commit_floor" "$here/commit_floor.cc"
python3 "$here/scan_tree.py" "$work/tree" "$files" 100 >/dev/null
rm -rf "$work/tree/dst"
src=$work/tree/src
dst=$work/tree/dst

pin=()
[[ $cpus == all ]] || pin=(taskset -c "$cpus")

tools=(cp inplace unnamed unnamed-attr stale staged ordered zeltra)
run_tool() {
  case $1 in
    cp) "${pin[@]}" cp -r --preserve=timestamps "$src/." "$dst" ;;
    zeltra) ZELTRA_DRIVES="S=$src;D=$dst" "${pin[@]}" "$zeltra" /S /Q /O 'S:\' 'D:\' ;;
    *) "${pin[@]}" "$work/commit_floor" "$1" "$src" "$dst" ;;
  esac
}

declare -A times
for ((i = 0; i < runs; i++)); do
  for tool in "${tools[@]}"; do
    rm -rf "$dst"
    mkdir "$dst"
    sync
    t0=$(date +%s%N)
    run_tool "$tool" </dev/null >/dev/null 2>&1 || {
      echo "failed: $tool" >&2
      exit 1
    }
    t1=$(date +%s%N)
    times[$tool]+="$((t1 - t0)) "
  done
done

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
cp_ns=$(echo "${times[cp]}" | median)
printf '%s files, cpus %s, medians of %s runs\n' "$files" "$cpus" "$runs"
printf '%-14s %9s %7s\n' way wall "/cp"
for tool in "${tools[@]}"; do
  ns=$(echo "${times[$tool]}" | median)
  awk -v t="$tool" -v ns="$ns" -v cp="$cp_ns" \
    'BEGIN { printf "%-14s %8.3fs %7.2f\n", t, ns / 1e9, ns / cp }'
done
