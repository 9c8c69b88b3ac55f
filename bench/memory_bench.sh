#!/usr/bin/env bash
# Peak memory of zeltra on a large tree: a full copy of $FILES small files
# (default 1,000,000) into an empty destination, then a second run over the
# same two trees, where every file is up to date, beside cp -ru
# --preserve=timestamps on them (its time and zeltra's ratio to it).
#
#   bench/memory_bench.sh [ZELTRA_BINARY]
#
# The files are in one directory, or, with DIRS set (say DIRS=1000), spread
# over that many directories of two levels, half of them with long names, as
# bench/scan_tree.py makes them; the runs are then zeltra /S. The binary
# defaults to build/zeltra. The trees are made under $BENCH_DIR (default: a
# fresh directory in /tmp, removed at the end). The runs have no terminal and
# their output is thrown away; /usr/bin/time -v gives the peak resident
# memory (scripts/install-deps.sh installs it). ZELTRA_SYNC is passed on as
# it is set (unset: the durable landing).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
zeltra=$(realpath "${1:-$here/../build/zeltra}")
files=${FILES:-1000000}
dirs=${DIRS:-1}
[[ -x $zeltra ]] || { echo "no zeltra binary at $zeltra" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing: run scripts/install-deps.sh" >&2; exit 1; }

owned=0
if [[ -z ${BENCH_DIR:-} ]]; then
  BENCH_DIR=$(mktemp -d /tmp/zeltra-memory-XXXXXX)
  owned=1
fi
cleanup() { if (( owned )); then rm -rf "$BENCH_DIR"; fi; }
trap cleanup EXIT

src=$BENCH_DIR/src
dst=$BENCH_DIR/dst
if [[ ! -d $src ]] || (( $(find "$src" -type f | wc -l) != files )) ||
  (( $(find "$src" -mindepth 1 -type d | wc -l) != (dirs > 1 ? dirs + (dirs + 99) / 100 : 0) )); then
  rm -rf "$src"
  mkdir -p "$src"
  python3 - "$src" "$files" "$dirs" <<'PY'
import os, sys
root, n, dirs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
per = (n + dirs - 1) // dirs
for i in range(n):
    if dirs == 1:
        path = f"{root}/file_{i}.txt"
    else:
        d = i // per
        here = os.path.join(root, "d%03d" % (d // 100), "sub%04d" % d)
        if i % per == 0:
            os.makedirs(here, exist_ok=True)
        name = ("f%07d.txt" % i) if i % 2 == 0 else ("Long file name %07d.data" % i)
        path = os.path.join(here, name)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    os.write(fd, b"%d\n" % i)
    os.close(fd)
PY
fi
rm -rf "$dst"
mkdir -p "$dst"

# shellcheck disable=SC1003
args=('C:\*.*' 'D:\' /Q)
# shellcheck disable=SC1003
(( dirs > 1 )) && args=('C:\' 'D:\' /S /Q)

# Peak resident memory in MiB and seconds of one run; the seconds also go
# to $BENCH_DIR/seconds.
measure() {
  local log
  log=$(mktemp)
  ZELTRA_DRIVES="C=ro:$src;D=$dst" /usr/bin/time -v "$zeltra" "${args[@]}" \
    </dev/null >/dev/null 2>"$log" || { echo "zeltra failed:" >&2; tail -5 "$log" >&2; exit 1; }
  local kb seconds
  kb=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$log")
  seconds=$(awk '/Elapsed \(wall clock\)/ {print $NF}' "$log")
  rm -f "$log"
  echo "$seconds" >"$BENCH_DIR/seconds"
  printf '%-34s %8s MiB %10s\n' "$1" "$(awk -v kb="$kb" 'BEGIN {printf "%.1f", kb / 1024}')" "$seconds"
}

# m:ss.cc as seconds.
seconds_of() { awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }' <<<"$1"; }

where="one directory"
(( dirs > 1 )) && where="$dirs directories"
printf '%-34s %12s %10s\n' "run on $files files in $where" "peak memory" "time"
measure "full copy into an empty directory"
copied=$(find "$dst" -type f | wc -l)
(( copied == files )) || { echo "only $copied of $files files were copied" >&2; exit 1; }
# The copies' dates are DOS dates, to the even second below: cp -ru takes
# such a copy for older than its source, so cp brings them to the second
# first, and both then find every file up to date.
cp -ru --preserve=timestamps "$src/." "$dst"
measure "every file up to date"
again=$(seconds_of "$(cat "$BENCH_DIR/seconds")")
start=$(date +%s.%N)
cp -ru --preserve=timestamps "$src/." "$dst"
cp_seconds=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')
awk -v z="$again" -v c="$cp_seconds" \
  'BEGIN { printf "%-34s %16s %10.2f (zeltra/cp %.2f)\n", "cp -ru, every file up to date", "", c, z / c }'
