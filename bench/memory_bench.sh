#!/usr/bin/env bash
# Peak memory of zeltra on one large directory: a full copy of $FILES small
# files (default 1,000,000) into an empty destination, then a second run
# over the same two directories, where every file is up to date.
#
#   bench/memory_bench.sh [ZELTRA_BINARY]
#
# The binary defaults to build/zeltra. The directories are made under
# $BENCH_DIR (default: a fresh directory in /tmp, removed at the end). The
# runs have no terminal and their output is thrown away; /usr/bin/time -v
# gives the peak resident memory (scripts/install-deps.sh installs it).
# ZELTRA_SYNC is passed on as it is set (unset: the durable landing).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
zeltra=$(realpath "${1:-$here/../build/zeltra}")
files=${FILES:-1000000}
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
if [[ ! -d $src ]] || (( $(find "$src" -maxdepth 1 -type f | wc -l) != files )); then
  rm -rf "$src"
  mkdir -p "$src"
  python3 - "$src" "$files" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    fd = os.open(f"{d}/file_{i}.txt", os.O_WRONLY | os.O_CREAT, 0o644)
    os.write(fd, b"%d\n" % i)
    os.close(fd)
PY
fi
rm -rf "$dst"
mkdir -p "$dst"

# Peak resident memory in MiB and seconds of one run.
measure() {
  local log
  log=$(mktemp)
  ZELTRA_DRIVES="C=ro:$src;D=$dst" /usr/bin/time -v "$zeltra" 'C:\*.*' 'D:\' /Q \
    </dev/null >/dev/null 2>"$log" || { echo "zeltra failed:" >&2; tail -5 "$log" >&2; exit 1; }
  local kb seconds
  kb=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$log")
  seconds=$(awk '/Elapsed \(wall clock\)/ {print $NF}' "$log")
  rm -f "$log"
  printf '%-34s %8s MiB %10s\n' "$1" "$(awk -v kb="$kb" 'BEGIN {printf "%.1f", kb / 1024}')" "$seconds"
}

printf '%-34s %12s %10s\n' "run on $files files in one directory" "peak memory" "time"
measure "full copy into an empty directory"
measure "every file up to date"
copied=$(find "$dst" -maxdepth 1 -type f | wc -l)
(( copied == files )) || { echo "only $copied of $files files were copied" >&2; exit 1; }
