#!/usr/bin/env bash
# Times zeltra against cp and rsync on the same generated trees, in one run.
#
#   bench/speed.sh [--million] [--syscalls] [--synced] [--sshfs] [ZELTRA_BINARY]
#
# Each case runs zeltra /S /Q /O, cp -ru --preserve=timestamps and
# rsync -rt --update, $RUNS times each (default 3, after one warm-up run),
# on all processors and under taskset -c 0 and -c 0,1, and prints the
# medians of wall time, processor time (user + system, children included)
# and peak memory (GNU time), with zeltra's ratios to cp.
#
# Every timed run of a copy case starts from the same state: the previous
# copy is removed (or the 1 % made old again), everything is synced, the
# kernel's caches are dropped (echo 3 > /proc/sys/vm/drop_caches; where
# that is refused the script says so once and goes on with the sync alone)
# and the trees the run reads are read again, every file and its status,
# all outside the timed part. Without it a run pays for what ran before
# it: on ext4 without a journal the inode allocator passes over inodes
# freed in the last minute or more while their inode table blocks are in
# the cache, so that the copy made just after removing the last one took
# up to 4 times as long, whichever tool it was, and what earlier runs
# left to write out could fall into any later run.
#
# Cases: a no-change scan of 100,000 files in 1,000 directories (and of
# 1,000,000 with --million: slow), a full copy of 100,000 small files, the
# same tree with 1 % of its files out of date (both also with what puts a
# copy on the disk: zeltra as it is, which does, beside zeltra with
# ZELTRA_SYNC=0, cp followed by sync and rsync --fsync, with the cost of
# zeltra's syncing as its ratio to the run without; the full copy also
# with cp as 8 parallel streams, cp-8-streams: each directory's files
# given to one of 8 cp processes in turn, and with the floors of
# bench/commit_floor.cc, the least that a copy landing whole costs here:
# floor-whole, unnamed files with the attribute store written, linked when
# whole, beside the runs with ZELTRA_SYNC=0, and floor-durable, the same
# named at the oldest DOS date and dated once their batch is synced,
# beside the durable runs, with each zeltra run's ratio to its floor;
# floor-ordered, made on 4 threads and named one after another in the
# run's order, is there to be asked for in COPY_TOOLS), the
# full copy again on a fresh loop-mounted ext4 with a journal, as most
# systems have (mkfs.ext4 and loop devices permitting), one 4 GiB file, four
# files of 256 MiB from the page cache, a sparse 4 GiB file holding 1 MiB of
# data (with the room each copy takes), the 4 GiB file on a loop-mounted
# btrfs and XFS (mkfs.btrfs, mkfs.xfs and loop devices permitting), and,
# where FUSE, sshfs and sshd are at hand, a
# no-change scan and a full copy with the destination on sshfs to the
# loopback address with attribute caching off (the copy also with cp as 8
# streams, and over a second mount with max_conns=8, where each stream has
# a connection of its own). A case that cannot run here says so and is
# skipped.
#
# --syscalls prints the system calls per file of a full copy and of a
# no-change scan (strace -c -f), for zeltra and cp, and nothing else.
# --synced runs only the full copies and the 1 % case, with the tools that
# put their copies on the disk beside the others. --sshfs runs only the
# sshfs cases.
#
# Trees go to $BENCH_DIR (default: a fresh directory under /var/tmp, removed
# at the end); the disk needs about 12 GiB free. CPUS="all 0 0,1" picks the
# processor sets; FILES, SSH_SCAN_FILES (10,000) and SSH_COPY_FILES (1,000)
# the tree sizes; COPY_TOOLS the tools of the full copy and the 1 % case
# (zeltra-alone: without the threads that copy ahead, ZELTRA_COPY_THREADS=0;
# when it is not set, the full copy also has cp-8-streams and the floors).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
million=0
syscalls=0
synced=0
sshfs_only=0
args=()
for a in "$@"; do
  case $a in
    --million) million=1 ;;
    --syscalls) syscalls=1 ;;
    --synced) synced=1 ;;
    --sshfs) sshfs_only=1 ;;
    *) args+=("$a") ;;
  esac
done
zeltra=$(realpath "${args[0]:-$here/../build/zeltra}")
[[ -x $zeltra ]] || { echo "no zeltra binary at $zeltra" >&2; exit 1; }
runs=${RUNS:-3}
files=${FILES:-100000}
cpu_sets=${CPUS:-"all 0 0,1"}
ssh_scan_files=${SSH_SCAN_FILES:-10000}
ssh_copy_files=${SSH_COPY_FILES:-1000}
for tool in rsync strace; do
  command -v $tool >/dev/null || apt-get install -y rsync strace >/dev/null 2>&1 || true
done
[[ -x /usr/bin/time ]] || apt-get install -y time >/dev/null 2>&1 || true
command -v rsync >/dev/null && [[ -x /usr/bin/time ]] || { echo "rsync or GNU time is missing" >&2; exit 1; }

owned=0
if [[ -z ${BENCH_DIR:-} ]]; then
  BENCH_DIR=$(mktemp -d /var/tmp/zeltra-speed-XXXXXX)
  owned=1
fi
mounts=()
sshd_pid=
cleanup() {
  for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null || fusermount -uz "$m" 2>/dev/null || true; done
  [[ -n $sshd_pid ]] && kill "$sshd_pid" 2>/dev/null || true
  if ((owned)); then rm -rf "$BENCH_DIR"; fi
}
trap cleanup EXIT
# cp, then sync: what puts cp's copy on the disk.
printf '#!/bin/sh\ncp -ru --preserve=timestamps "$1" "$2" && sync\n' >"$BENCH_DIR/cp_sync"
chmod +x "$BENCH_DIR/cp_sync"
# cp as 8 parallel streams: the destination's directories made first, then
# each directory's files given to one of 8 cp processes in turn, so that
# the streams never make the same directory. The directories keep the
# date of their making.
cat >"$BENCH_DIR/cp_streams" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
src=$1 dst=$(realpath "$2") lists=$(mktemp -d)
trap 'rm -rf "$lists"' EXIT
cd "$src"
find . -mindepth 1 -type d -printf '%P\n' | (cd "$dst" && xargs -d '\n' -r mkdir -p)
find . -type f -printf '%P\n' | awk -v at="$lists" '{
  d = $0; if (!sub(/\/[^\/]*$/, "", d)) d = "."
  if (!(d in stream)) stream[d] = n++ % 8
  print > (at "/" stream[d]) }'
pids=()
for list in "$lists"/*; do
  xargs -d '\n' -a "$list" cp -u --preserve=timestamps --parents -t "$dst" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
EOF
chmod +x "$BENCH_DIR/cp_streams"
# The floors of a copy that lands whole (bench/commit_floor.cc).
floor=
if c++ -O2 -std=c++20 -pthread -o "$BENCH_DIR/commit_floor" "$here/commit_floor.cc" 2>/dev/null; then
  floor=$BENCH_DIR/commit_floor
else
  echo "skipped: the floors of bench/commit_floor.cc (it does not build here)"
fi

# Every timed copy starts from the same state: nothing left to write out,
# the kernel's caches dropped, and the trees it reads read again.
can_drop=1
settle() { # TREE...
  sync
  if ((can_drop)) && ! { echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null; then
    echo "note: the kernel's caches cannot be dropped here (it needs root); each copy starts after a sync alone"
    can_drop=0
  fi
  local tree
  for tree in "$@"; do
    find "$tree" -printf '%s\n' >/dev/null
    find "$tree" -type f -print0 | xargs -0 -r -P8 -n 1000 cat >/dev/null
  done
}

# The three tools, each in a new session without a terminal, so that zeltra
# draws no status line and all pay the same for starting.
tool_cmd() { # TOOL SRC DST
  case $1 in
    zeltra) echo "env ZELTRA_DRIVES=S=$2;D=$3 setsid --wait $zeltra /S /Q /O S:\\ D:\\" ;;
    zeltra-nosync) echo "env ZELTRA_SYNC=0 ZELTRA_DRIVES=S=$2;D=$3 setsid --wait $zeltra /S /Q /O S:\\ D:\\" ;;
    # Without the threads that copy ahead.
    zeltra-alone) echo "env ZELTRA_COPY_THREADS=0 ZELTRA_DRIVES=S=$2;D=$3 setsid --wait $zeltra /S /Q /O S:\\ D:\\" ;;
    zeltra-alone-nosync) echo "env ZELTRA_COPY_THREADS=0 ZELTRA_SYNC=0 ZELTRA_DRIVES=S=$2;D=$3 setsid --wait $zeltra /S /Q /O S:\\ D:\\" ;;
    cp) echo "setsid --wait cp -ru --preserve=timestamps $2/. $3" ;;
    cp+sync) echo "setsid --wait $BENCH_DIR/cp_sync $2/. $3" ;;
    rsync) echo "setsid --wait rsync -rt --update $2/ $3/" ;;
    rsync-fsync) echo "setsid --wait rsync -rt --update --fsync $2/ $3/" ;;
    cp-8-streams) echo "setsid --wait $BENCH_DIR/cp_streams $2 $3" ;;
    floor-whole) echo "setsid --wait $floor unnamed-attr $2 $3" ;;
    floor-durable) echo "setsid --wait $floor stale $2 $3" ;;
    # Made on threads, named one after another in the run's order.
    floor-ordered) echo "setsid --wait $floor ordered $2 $3" ;;
  esac
}

# One timed run: "wall cpu peak_kib".
timed() { # CPUS COMMAND...
  local cpus=$1
  shift
  local pin=()
  [[ $cpus != all ]] && pin=(taskset -c "$cpus")
  /usr/bin/time -f '%e %U %S %M' -o "$BENCH_DIR/time" "${pin[@]}" "$@" </dev/null >/dev/null 2>&1 || true
  awk '{ printf "%s %.3f %d\n", $1, $2 + $3, $4 }' "$BENCH_DIR/time"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }


# Runs one case for every tool (default cp, rsync and zeltra) and processor
# set. PREPARE is a function run (untimed) before every run; it gets the
# tool's name.
run_case() { # LABEL SRC DST PREPARE [TOOLS]
  local label=$1 src=$2 dst=$3 prepare=$4 tools=${5:-"cp rsync zeltra"}
  for cpus in $cpu_sets; do
    declare -A wall=() cpu=()
    for tool in $tools; do
      local cmd
      cmd=$(tool_cmd $tool "$src" "$dst")
      $prepare $tool
      # shellcheck disable=SC2086
      timed "$cpus" $cmd >/dev/null
      : >"$BENCH_DIR/runs"
      for ((i = 0; i < runs; i++)); do
        $prepare $tool
        # shellcheck disable=SC2086
        timed "$cpus" $cmd >>"$BENCH_DIR/runs"
      done
      wall[$tool]=$(awk '{ print $1 }' "$BENCH_DIR/runs" | median)
      cpu[$tool]=$(awk '{ print $2 }' "$BENCH_DIR/runs" | median)
      local mb
      mb=$(awk '{ print $3 / 1024 }' "$BENCH_DIR/runs" | median)
      local ratio="" cratio=""
      if [[ $tool == zeltra* ]]; then
        ratio=$(awk -v z="${wall[$tool]}" -v c="${wall[cp]}" 'BEGIN { if (c > 0) printf "%.2f", z / c }')
        cratio=$(awk -v z="${cpu[$tool]}" -v c="${cpu[cp]}" 'BEGIN { if (c > 0) printf "%.2f", z / c }')
      fi
      printf '%-34s %-5s %-19s %8.3fs %8.3fs %9.1f %8s %8s\n' "$label" "$cpus" $tool \
        "${wall[$tool]}" "${cpu[$tool]}" "$mb" "$ratio" "$cratio"
    done
    if [[ -n ${wall[zeltra-nosync]:-} && -n ${wall[zeltra]:-} ]]; then
      awk -v l="$label" -v c="$cpus" -v z="${wall[zeltra]}" -v n="${wall[zeltra-nosync]}" \
        'BEGIN { if (n > 0) printf "%-34s %-5s syncing costs %.2f x the run with ZELTRA_SYNC=0\n", l, c, z / n }'
    fi
    # Each zeltra run beside the floor of its way of landing.
    local floors=""
    for tool in $tools; do
      local base="floor-whole"
      [[ $tool == zeltra* ]] || continue
      [[ $tool == *nosync ]] || base="floor-durable"
      [[ -n ${wall[$base]:-} ]] || continue
      floors+=$(awk -v t=$tool -v b=$base -v z="${wall[$tool]}" -v f="${wall[$base]}" \
        'BEGIN { if (f > 0) printf "  %s %.2f x %s", t, z / f, b }')
    done
    [[ -z $floors ]] || printf '%-34s %-5s floors:%s\n' "$label" "$cpus" "$floors"
  done
}

# A tree of FILES small files, 100 to a directory, and an up-to-date copy.
make_tree() { # DIR FILES
  python3 "$here/scan_tree.py" "$1" "$2" 100 >/dev/null
}

nothing() { :; }

syscalls_per_file() {
  local dir=$BENCH_DIR/sys n=1000
  make_tree "$dir" $n
  echo "system calls per file (strace -c -f), $n files in 10 directories:"
  for tool in zeltra cp; do
    rm -rf "$dir/copy" && mkdir "$dir/copy"
    # shellcheck disable=SC2046
    strace -c -f -o "$dir/full.$tool" $(tool_cmd $tool "$dir/src" "$dir/copy") </dev/null >/dev/null 2>&1
    # shellcheck disable=SC2046
    strace -c -f -o "$dir/scan.$tool" $(tool_cmd $tool "$dir/src" "$dir/copy") </dev/null >/dev/null 2>&1
    for kind in full scan; do
      printf '  %-6s %-4s %6.1f per file:' $tool $kind \
        "$(awk -v n=$n '$NF == "total" { print $4 / n }' "$dir/$kind.$tool")"
      awk -v n=$n 'NR > 2 && $1 !~ /^-/ && $NF != "total" { printf "%s %.1f\n", $NF, $4 / n }' \
        "$dir/$kind.$tool" | sort -k2 -nr | head -8 | awk '{ printf " %s %s", $1, $2 } END { print "" }'
    done
  done
}

if ((syscalls)); then
  syscalls_per_file
  exit 0
fi

# --- the destination on sshfs to the loopback address
sshfs_cases() {
  ssh_dir=$BENCH_DIR/ssh
  if command -v sshfs >/dev/null && [[ -x /usr/sbin/sshd && -e /dev/fuse ]]; then
    mkdir -p "$ssh_dir/remote" "$ssh_dir/mnt" /run/sshd
    ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/hostkey"
    ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/userkey"
    cp "$ssh_dir/userkey.pub" "$ssh_dir/authorized_keys"
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$ssh_dir/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $ssh_dir/hostkey
AuthorizedKeysFile $ssh_dir/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
UsePAM no
StrictModes no
PidFile $ssh_dir/sshd.pid
Subsystem sftp internal-sftp
EOF
    /usr/sbin/sshd -f "$ssh_dir/sshd_config" -E "$ssh_dir/sshd.log" && sleep 0.5
    sshd_pid=$(cat "$ssh_dir/sshd.pid" 2>/dev/null || true)
    ssh_mount() { # MOUNT_POINT [OPTIONS]
      sshfs -p "$port" \
        -o IdentityFile="$ssh_dir/userkey",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null \
        -o cache=no,attr_timeout=0,entry_timeout=0,negative_timeout=0${2:+,$2} \
        "root@127.0.0.1:$ssh_dir/remote" "$1" 2>/dev/null && mounts+=("$1")
    }
    if [[ -n $sshd_pid ]] && ssh_mount "$ssh_dir/mnt"; then
      # The source on the local disk, the destination behind sshfs; the trees
      # are made on the server's side of the mount.
      make_tree "$ssh_dir/remote/scan" "$ssh_scan_files"
      run_case "sshfs: no-change scan, $ssh_scan_files" "$ssh_dir/remote/scan/src" \
        "$ssh_dir/mnt/scan/dst" nothing
      make_tree "$ssh_dir/remote/copy" "$ssh_copy_files"
      ssh_fresh() {
        rm -rf "$ssh_dir/remote/copy/dst" && mkdir "$ssh_dir/remote/copy/dst"
        settle "$ssh_dir/remote/copy/src"
      }
      run_case "sshfs: full copy, $ssh_copy_files files" "$ssh_dir/remote/copy/src" \
        "$ssh_dir/mnt/copy/dst" ssh_fresh "cp cp-8-streams rsync zeltra"
      # The same over a mount that keeps 8 connections to the server.
      mkdir -p "$ssh_dir/mnt8"
      if ssh_mount "$ssh_dir/mnt8" max_conns=8; then
        run_case "sshfs max_conns=8: full copy, $ssh_copy_files" "$ssh_dir/remote/copy/src" \
          "$ssh_dir/mnt8/copy/dst" ssh_fresh "cp cp-8-streams rsync zeltra"
      else
        echo "skipped: sshfs with max_conns=8 (this sshfs does not take it)"
      fi
    else
      echo "skipped: sshfs (sshd or the FUSE mount did not start here)"
    fi
  else
    echo "skipped: sshfs (needs sshfs, openssh-server and /dev/fuse)"
  fi
}

printf '%-34s %-5s %-19s %9s %9s %9s %8s %8s\n' case cpus tool wall cpu "peak MB" "z/cp" "z/cp cpu"
if ((sshfs_only)); then
  sshfs_cases
  exit 0
fi

# --- no-change scans
files_scanned=()
if ((!synced)); then
  files_scanned=("$files")
  if ((million)); then files_scanned+=(1000000); fi
fi
for n in "${files_scanned[@]}"; do
  [[ -n $n ]] || continue
  dir=$BENCH_DIR/scan$n
  make_tree "$dir" "$n"
  run_case "no-change scan, $n files" "$dir/src" "$dir/dst" nothing
  rm -rf "$dir"
done

# --- full copy, and 1 % out of date
dir=$BENCH_DIR/copy
make_tree "$dir" "$files"
fresh_copy() { rm -rf "$dir/dst" && mkdir "$dir/dst" && settle "$dir/src"; }
synced_tools=${COPY_TOOLS:-"cp cp+sync rsync rsync-fsync zeltra zeltra-nosync zeltra-alone zeltra-alone-nosync"}
copy_tools=$synced_tools
[[ -n ${COPY_TOOLS:-} ]] || copy_tools="cp-8-streams $synced_tools${floor:+ floor-whole floor-durable}"
run_case "full copy, $files small files" "$dir/src" "$dir/dst" fresh_copy "$copy_tools"
# An up-to-date copy, then every hundredth file made older before each run.
rm -rf "$dir/dst" && cp -r --preserve=timestamps "$dir/src" "$dir/dst"
find "$dir/dst" -type f | awk 'NR % 100 == 0' >"$BENCH_DIR/aged"
age_one_percent() {
  xargs -d '\n' touch -d '2001-01-01 00:00:00' <"$BENCH_DIR/aged"
  settle "$dir/src" "$dir/dst"
}
run_case "1 % changed, $files files" "$dir/src" "$dir/dst" age_one_percent "$synced_tools"
rm -rf "$dir"

# --- the full copy on a fresh ext4 with a journal, whose inode allocator
# takes freed inodes again at once
img=$BENCH_DIR/ext4.img
at=$BENCH_DIR/ext4
mkdir -p "$at"
# Room for two trees, and the inode tables written whole by mkfs, so that
# nothing fills them in behind the runs.
if truncate -s $((files * 16 + 1048576))K "$img" &&
  mkfs.ext4 -q -F -N $((files * 3 + 10000)) -E lazy_itable_init=0,lazy_journal_init=0 "$img" >/dev/null 2>&1 &&
  mount -o loop "$img" "$at" 2>/dev/null; then
  mounts+=("$at")
  make_tree "$at" "$files"
  fresh_journaled() { rm -rf "$at/dst" && mkdir "$at/dst" && settle "$at/src"; }
  run_case "journaled ext4: full copy, $files" "$at/src" "$at/dst" fresh_journaled "$copy_tools"
  umount "$at"
else
  echo "skipped: the full copy on a journaled ext4 (no mkfs.ext4, or loop devices cannot be mounted here)"
fi
rm -f "$img"
((synced)) && exit 0

# --- one large file, dense and sparse
room() { du -k --apparent-size "$1" | awk '{ print $1 }'; }
dir=$BENCH_DIR/large
mkdir -p "$dir/src" "$dir/dst"
head -c 4G /dev/zero >"$dir/src/big.dat"
no_target() { rm -f "$dir/dst/big.dat"; }
run_case "4 GiB in one file" "$dir/src" "$dir/dst" no_target
rm -f "$dir/src/big.dat"
# Four files of 256 MiB read once before, so that they come from the page
# cache: the copy's own cost, without the disk's.
for i in 1 2 3 4; do head -c 256M /dev/urandom >"$dir/src/part$i.dat"; done
cat "$dir"/src/part*.dat >/dev/null
no_parts() { rm -f "$dir"/dst/part*.dat; }
run_case "4 x 256 MiB from the page cache" "$dir/src" "$dir/dst" no_parts
rm -f "$dir"/src/part*.dat
truncate -s 4G "$dir/src/sparse.dat"
for at in 0 1000 2000 3000; do
  head -c 256K /dev/urandom | dd of="$dir/src/sparse.dat" bs=1M seek=$at conv=notrunc status=none
done
no_sparse_target() { rm -f "$dir/dst/sparse.dat"; }
run_case "sparse 4 GiB, 1 MiB of data" "$dir/src" "$dir/dst" no_sparse_target
for tool in zeltra cp rsync; do
  no_sparse_target
  # shellcheck disable=SC2046
  $(tool_cmd $tool "$dir/src" "$dir/dst") </dev/null >/dev/null 2>&1 || true
  printf '  room taken by the sparse copy: %-6s %8d KiB (source %d KiB)\n' $tool \
    "$(du -k "$dir/dst/sparse.dat" | awk '{ print $1 }')" "$(du -k "$dir/src/sparse.dat" | awk '{ print $1 }')"
done
rm -rf "$dir"

# --- the large file where the file system shares data (reflinks)
for fs in btrfs xfs; do
  mkfs=$(command -v mkfs.$fs || true)
  [[ -z $mkfs ]] && apt-get install -y ${fs/xfs/xfsprogs} >/dev/null 2>&1 && mkfs=$(command -v mkfs.$fs || true)
  [[ $fs == btrfs && -z $mkfs ]] && apt-get install -y btrfs-progs >/dev/null 2>&1 && mkfs=$(command -v mkfs.$fs || true)
  img=$BENCH_DIR/$fs.img
  at=$BENCH_DIR/$fs
  mkdir -p "$at"
  opts=()
  [[ $fs == xfs ]] && opts=(-m reflink=1)
  if [[ -z $mkfs ]] || ! truncate -s 10G "$img" || ! "$mkfs" -q "${opts[@]}" "$img" >/dev/null 2>&1 ||
    ! mount -o loop "$img" "$at" 2>/dev/null; then
    echo "skipped: 4 GiB on $fs (no mkfs.$fs, or loop devices cannot be mounted here)"
    rm -f "$img"
    continue
  fi
  mounts+=("$at")
  mkdir -p "$at/src" "$at/dst"
  head -c 4G /dev/zero >"$at/src/big.dat"
  sync
  on_fs_no_target() { rm -f "$at/dst/big.dat"; sync; }
  run_case "4 GiB on $fs" "$at/src" "$at/dst" on_fs_no_target
  umount -l "$at"
  rm -f "$img"
done

sshfs_cases
