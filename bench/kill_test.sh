#!/usr/bin/env bash
# Kills zeltra with SIGKILL at random moments while it copies, and checks
# that the destination name then holds the old file whole, or nothing (for
# a new file), or the whole new file with the source's date, or the whole
# new file with the oldest date DOS shows (1980-01-01 00:00, local time),
# which it carries until its data is on the disk; never anything else; and
# that a following run brings it up to date.
#
#   bench/kill_test.sh [ZELTRA_BINARY]
#
# The binary defaults to build/zeltra. TRIALS (default 120) trials, with
# sources of random sizes from one block of 40,960 bytes to MAX_MB megabytes
# (default 300), half of them over an existing older file. SEED makes a run
# repeatable. Files go to a fresh directory under $TMPDIR (default /tmp),
# removed at the end. Exit status 0 when every trial held.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
zeltra=$(realpath "${1:-$here/../build/zeltra}")
trials=${TRIALS:-120}
max_mb=${MAX_MB:-300}
seed=${SEED:-$RANDOM}
[[ -x $zeltra ]] || { echo "no zeltra binary at $zeltra" >&2; exit 1; }
RANDOM=$seed

work=$(mktemp -d "${TMPDIR:-/tmp}/zeltra-kill-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/c/src" "$work/c/dst"
src=$work/c/src/A.DAT
dst=$work/c/dst/A.DAT
old=$work/old
# Even seconds, which DOS dates keep exactly.
src_time=1700000000
old_time=1600000000
oldest_dos_time=$(date -d '1980-01-01 00:00:00' +%s)
block=40960
max_bytes=$((max_mb * 1024 * 1024))
head -c "$max_bytes" /dev/urandom >"$work/pool"

# A run without a terminal; in the background, the process itself is the
# one killed (setsid starts it in place, not as a child).
run() {
  ZELTRA_DRIVES="C=$work/c" exec setsid "$zeltra" /O /Q 'C:\SRC' 'C:\DST' </dev/null >/dev/null 2>&1
}

# A random number from 0 to N-1, for N up to 2^30.
rand() { echo $(((RANDOM << 15 | RANDOM) % $1)); }

# How long a run takes: a start-up time and nanoseconds per byte, from a
# run that copies one block and one that copies the largest source, so that
# the kills spread over each run from its start to its end.
time_run() {
  head -c "$1" "$work/pool" >"$src"
  touch -d "@$src_time" "$src"
  rm -f "$dst"
  local t0 t1
  t0=$(date +%s%N)
  (run)
  t1=$(date +%s%N)
  echo $((t1 - t0))
}
small_ns=$(time_run "$block")
big_ns=$(time_run "$max_bytes")
ps_per_byte=$(((big_ns - small_ns) * 1000 / (max_bytes - block)))
((ps_per_byte > 0)) || ps_per_byte=0
rm -f "$dst"
# A pause without starting a process: a read that waits on a FIFO that
# nobody writes, so that even the shortest runs are killed part-way.
mkfifo "$work/never"
exec 9<>"$work/never"

declare -A seen=()
failures=0
left_temporary=0
echo "seed $seed, $trials trials, sizes from $block bytes to $max_mb MB"
for ((trial = 1; trial <= trials; trial++)); do
  # Sizes spread evenly on a logarithmic scale.
  size=$(awk -v r="$(rand 1000000)" -v lo="$block" -v hi="$max_bytes" \
    'BEGIN { printf "%d", exp(log(lo) + (log(hi) - log(lo)) * r / 1000000) }')
  head -c "$size" "$work/pool" >"$src"
  touch -d "@$src_time" "$src"
  rm -rf "$work/c/dst" && mkdir "$work/c/dst"
  existing=$((trial % 2))
  if ((existing)); then
    head -c $((1000 + $(rand 100000))) /dev/urandom >"$old"
    cp "$old" "$dst"
    touch -d "@$old_time" "$dst"
  fi
  # From the start of the run to a little after its end.
  r=$(rand 1000000)
  delay_us=$(((small_ns / 1000 + size * ps_per_byte / 1000000) * 12 / 10 * r / 1000000))
  pause=$(printf '%d.%06d' $((delay_us / 1000000)) $((delay_us % 1000000)))
  run &
  pid=$!
  read -r -t "$pause" -u 9 || true
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true

  state=other
  if [[ ! -e $dst ]]; then
    ((existing)) || state=nothing
  elif ((existing)) && cmp -s "$dst" "$old" && [[ $(stat -c %Y "$dst") == "$old_time" ]]; then
    state=old
  elif cmp -s "$dst" "$src" && [[ $(stat -c %Y "$dst") == "$src_time" ]]; then
    state=new
  elif cmp -s "$dst" "$src" && [[ $(stat -c %Y "$dst") == "$oldest_dos_time" ]]; then
    state=new-not-on-disk
  fi
  others=$(find "$work/c/dst" -mindepth 1 ! -name A.DAT ! -name '.zeltra-part-*' | wc -l)
  parts=$(find "$work/c/dst" -mindepth 1 -name '.zeltra-part-*' | wc -l)
  left_temporary=$((left_temporary + parts))

  (run)
  next=ok
  if ! cmp -s "$dst" "$src" || [[ $(stat -c %Y "$dst") != "$src_time" ]] ||
    [[ -n $(find "$work/c/dst" -mindepth 1 ! -name A.DAT) ]]; then
    next=stale
  fi
  if [[ $state == other || $others != 0 || $next != ok ]]; then
    failures=$((failures + 1))
    echo "trial $trial: size $size, existing $existing, killed after $((delay_us / 1000)) ms:" \
      "the name held $state, other names $others, next run $next" >&2
  fi
  seen[$state]=$((${seen[$state]:-0} + 1))
done

echo "old $((${seen[old]:-0})), nothing $((${seen[nothing]:-0})), new $((${seen[new]:-0})), new dated 1980 until on the disk $((${seen[new-not-on-disk]:-0})), other $((${seen[other]:-0}))"
echo "temporary names left by a kill and removed by the next run: $left_temporary"
if ((failures)); then
  echo "FAILED: $failures of $trials trials (seed $seed)" >&2
  exit 1
fi
echo "all $trials trials held"
