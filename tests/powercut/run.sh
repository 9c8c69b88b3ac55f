#!/usr/bin/env bash
# Cuts the power of a small virtual machine while a program copies a tree
# onto a virtual disk, then checks the disk from outside: which files are
# missing, which carry a date that says up to date while their content is
# wrong, and which the program's next run repairs. See README.md beside
# this file.
set -euo pipefail
export LC_ALL=C

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

# Exit statuses: 0 every check held, 1 a check failed, 2 a usage error,
# 77 the machine cannot run the test (no qemu, no kernel, no boot).
SKIP=77

usage() {
  cat <<'EOF'
Usage: tests/powercut/run.sh [options]

  --program P       what to test: a path to a zeltra binary, cp, rsync or
                    rsync-fsync; may be repeated (default: the build's zeltra,
                    cp, rsync and rsync-fsync)
  --cuts N          cuts per moment, program and file system (default 3)
  --moments LIST    comma-separated among during (the run), exit (as it
                    ends) and Ns (N seconds after it ends) (default
                    during,exit,1s,3s,7s)
  --tree SIZE       small (201 files) or large (2,004 files: 2,000 of 1 to
                    64 KiB in 20 directories and four of 8 MiB) (default small)
  --fs LIST         comma-separated among ext4,xfs (default ext4, and xfs
                    where mkfs.xfs is installed and loop mounts work)
  --expect-durable  a zeltra run must never leave a file that looks up to date
                    with the wrong content, and a run that ended with status 0
                    before the cut must have left every file whole
  --check           exit 1 when a check fails (otherwise only the table)
  --suite           the test suite's run: --check, one cut per moment
                    during,exit,3s,7s, the small tree, ext4, no package
                    installs
  --accel A         auto, kvm or tcg (default auto: KVM where the kernel
                    boots under it, software emulation otherwise)
  --memory MIB      the machine's memory (default 1024)
  --seed N          the seed of the cut moments and the tree (default: random)
  --cache DIR       where the kernel package is kept (default
                    /var/cache/zeltra-powercut, or the work directory)
  --work DIR        where the run's own work directory is made (default
                    /var/tmp)
  --keep            keep the work directory
  --no-install      install no packages; skip when one is missing
  --no-loop         read the images with debugfs, not through a loop mount
                    (what the script does by itself where loop mounts fail)
  --results FILE    also write the per-cut figures as CSV to FILE
EOF
}

programs=()
cuts=3
moments="during,exit,1s,3s,7s"
tree=small
fslist=""
expect_durable=0
check=0
accel=auto
memory=1024
seed=""
cache=""
work=""
keep=0
install=1
results=""
use_loop=1
while [ $# -gt 0 ]; do
  case "$1" in
    --program) programs+=("$2"); shift 2 ;;
    --cuts) cuts="$2"; shift 2 ;;
    --moments) moments="$2"; shift 2 ;;
    --tree) tree="$2"; shift 2 ;;
    --fs) fslist="$2"; shift 2 ;;
    --expect-durable) expect_durable=1; shift ;;
    --check) check=1; shift ;;
    --suite) check=1; cuts=1; moments=during,exit,3s,7s; tree=small; fslist=ext4; install=0; shift ;;
    --accel) accel="$2"; shift 2 ;;
    --memory) memory="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --cache) cache="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --no-install) install=0; shift ;;
    --no-loop) use_loop=0; shift ;;
    --results) results="$2"; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
case "$cuts" in '' | *[!0-9]*) echo "run.sh: --cuts takes a number" >&2; exit 2 ;; esac
case "$tree" in small | large) ;; *) echo "run.sh: --tree is small or large" >&2; exit 2 ;; esac
case "$accel" in auto | kvm | tcg) ;; *) echo "run.sh: --accel is auto, kvm or tcg" >&2; exit 2 ;; esac
for m in ${moments//,/ }; do
  case "$m" in
    during | exit) ;;
    *s) case "${m%s}" in '' | *[!0-9]*) echo "run.sh: unknown moment $m" >&2; exit 2 ;; esac ;;
    *) echo "run.sh: unknown moment $m" >&2; exit 2 ;;
  esac
done

say() { printf 'powercut: %s\n' "$*" >&2; }
skip() {
  printf 'SKIP: %s\n' "$*"
  exit "$SKIP"
}

if [ ${#programs[@]} -eq 0 ]; then
  for b in "$repo/build/zeltra" "$repo/build/src/zeltra"; do
    if [ -x "$b" ]; then programs+=("$b"); break; fi
  done
  programs+=(cp rsync rsync-fsync)
fi
for p in "${programs[@]}"; do
  case "$p" in
    cp | rsync | rsync-fsync) ;;
    *) [ -x "$p" ] || { echo "run.sh: $p is not a program" >&2; exit 2; } ;;
  esac
done

# --- Packages --------------------------------------------------------------
need_pkgs=(qemu-system-x86 busybox-static cpio kmod e2fsprogs)
for p in "${programs[@]}"; do
  case "$p" in rsync*) need_pkgs+=(rsync) ;; esac
done
missing=()
for p in "${need_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$install" -eq 1 ] && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    say "installing ${missing[*]}"
    apt-get update -qq >/dev/null 2>&1 || true
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1 ||
      skip "could not install ${missing[*]}"
  else
    skip "missing packages: ${missing[*]} (as root, without --no-install, the script installs them)"
  fi
fi
for c in qemu-system-x86_64 cpio depmod modprobe e2fsck mkfs.ext4 debugfs; do
  command -v "$c" >/dev/null || skip "$c is not on PATH"
done
busybox=/bin/busybox
if ! [ -x "$busybox" ] || ! "$busybox" --list >/dev/null 2>&1; then
  skip "no static busybox at /bin/busybox"
fi

# --- Work directory --------------------------------------------------------
# A new directory of its own, under --work or /var/tmp, removed at the end.
parent="${work:-/var/tmp}"
mkdir -p "$parent"
work="$(mktemp -d "$(cd "$parent" && pwd)/zeltra-powercut.XXXXXX")"
qpid=""
cleanup() {
  if [ -n "$qpid" ]; then kill -9 "$qpid" 2>/dev/null || true; fi
  if mountpoint -q "$work/mnt" 2>/dev/null; then umount "$work/mnt" 2>/dev/null || true; fi
  if [ "$keep" -eq 0 ]; then rm -rf "$work"; else say "work directory kept: $work"; fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT
if [ -z "$cache" ]; then
  if mkdir -p /var/cache/zeltra-powercut 2>/dev/null && [ -w /var/cache/zeltra-powercut ]; then
    cache=/var/cache/zeltra-powercut
  else
    cache="$work/cache"
  fi
fi
mkdir -p "$cache"
[ -n "$seed" ] || seed=$((($(date +%s) ^ $$) % 32768))
RANDOM=$seed
say "work directory $work, seed $seed"

# --- Kernel ----------------------------------------------------------------
# The kernel package is unpacked, never installed: its kernel and modules
# serve only the virtual machine.
kpkg=""
if command -v apt-cache >/dev/null; then
  kpkg="$(apt-cache depends linux-image-amd64 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ {print $2; exit}')"
  if [ -z "$kpkg" ]; then
    kpkg="$(apt-cache search --names-only '^linux-image-[0-9.]+-[0-9]+-amd64$' 2>/dev/null |
      awk '{print $1}' | sort -V | tail -n 1)"
  fi
fi
deb=""
if [ -n "$kpkg" ]; then
  deb="$(ls "$cache/${kpkg}"_*.deb 2>/dev/null | sort -V | tail -n 1 || true)"
  if [ -z "$deb" ]; then
    say "downloading $kpkg"
    (cd "$cache" && apt-get download "$kpkg" >/dev/null 2>&1) || true
    deb="$(ls "$cache/${kpkg}"_*.deb 2>/dev/null | sort -V | tail -n 1 || true)"
    if [ -n "$deb" ]; then
      # The kernels that apt no longer offers.
      for old in "$cache"/linux-image-*.deb "$cache"/kernel-linux-image-*; do
        case "$old" in "$deb" | "$cache/kernel-$(basename "$deb" .deb)") ;; *) rm -rf "$old" ;; esac
      done
    fi
  fi
fi
if [ -z "$deb" ]; then
  # No package list: whatever kernel package an earlier run kept.
  deb="$(ls "$cache"/linux-image-*-amd64_*.deb 2>/dev/null | sort -V | tail -n 1 || true)"
fi
[ -n "$deb" ] || skip "no linux-image-*-amd64 package could be downloaded"
kroot="$cache/kernel-$(basename "$deb" .deb)"
if [ ! -d "$kroot/lib/modules" ] && [ ! -d "$kroot/usr/lib/modules" ]; then
  rm -rf "$kroot.tmp"
  dpkg-deb -x "$deb" "$kroot.tmp" || skip "could not unpack $deb"
  mv "$kroot.tmp" "$kroot"
fi
moddir=""
for d in "$kroot"/lib/modules/* "$kroot"/usr/lib/modules/*; do
  if [ -d "$d" ]; then moddir="$d"; break; fi
done
[ -n "$moddir" ] || skip "no modules in $deb"
kver="$(basename "$moddir")"
modbase="${moddir%/lib/modules/*}"
vmlinuz="$(ls "$kroot"/boot/vmlinuz-* 2>/dev/null | head -n 1 || true)"
[ -f "$vmlinuz" ] || skip "no kernel in $deb"
[ -f "$moddir/modules.dep" ] || depmod -b "$modbase" "$kver" || skip "depmod failed"

# --- File systems ----------------------------------------------------------
loop_ok=0
mkdir -p "$work/mnt"
truncate -s 16M "$work/probe.img"
if [ "$use_loop" -eq 1 ] && mkfs.ext4 -q -F "$work/probe.img" >/dev/null 2>&1 &&
  mount -o loop "$work/probe.img" "$work/mnt" 2>/dev/null; then
  umount "$work/mnt"
  loop_ok=1
fi
rm -f "$work/probe.img"
if [ -z "$fslist" ]; then
  fslist=ext4
  if [ "$loop_ok" -eq 1 ] && command -v mkfs.xfs >/dev/null; then fslist=ext4,xfs; fi
fi
for f in ${fslist//,/ }; do
  case "$f" in
    ext4) ;;
    xfs)
      command -v mkfs.xfs >/dev/null || skip "mkfs.xfs is not installed"
      [ "$loop_ok" -eq 1 ] || skip "XFS is checked through a loop mount, which this machine refuses"
      ;;
    *) echo "run.sh: unknown file system $f" >&2; exit 2 ;;
  esac
done

# --- Initramfs -------------------------------------------------------------
root="$work/initramfs"
mkdir -p "$root"/{bin,sbin,usr/bin,proc,sys,dev,src,dst,tmp,lib/modules}
cp "$busybox" "$root/bin/busybox"
for a in sh mount umount insmod mkdir sleep cat sync poweroff echo; do
  ln -sf busybox "$root/bin/$a"
done
# A program and the libraries it loads, at their own paths.
add_program() { # path name
  cp -L "$1" "$root/usr/bin/$2"
  local lib
  for lib in $(ldd "$1" 2>/dev/null | grep -o '/[^ ]*'); do
    [ -e "$lib" ] || continue
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
}
add_program "$(command -v cp)" cp
if command -v rsync >/dev/null; then add_program "$(command -v rsync)" rsync; fi
zeltra_n=0
for p in "${programs[@]}"; do
  case "$p" in
    cp | rsync | rsync-fsync) ;;
    *)
      zeltra_n=$((zeltra_n + 1))
      add_program "$p" "zeltra$zeltra_n"
      ;;
  esac
done
wanted=(virtio_pci virtio_blk crc32c_generic jbd2 mbcache crc16 ext4)
case ",$fslist," in *,xfs,*) wanted+=(libcrc32c xfs) ;; esac
: >"$root/modules"
for k in $(modprobe -d "$modbase" -S "$kver" --show-depends -a "${wanted[@]}" 2>/dev/null |
  awk '$1 == "insmod" {print $2}' | awk '!seen[$0]++'); do
  name="$(basename "$k")"
  case "$name" in
    *.ko.xz) xz -dc "$k" >"$root/lib/modules/${name%.xz}"; name="${name%.xz}" ;;
    *.ko.zst) zstd -qdc "$k" >"$root/lib/modules/${name%.zst}"; name="${name%.zst}" ;;
    *) cp "$k" "$root/lib/modules/$name" ;;
  esac
  echo "$name" >>"$root/modules"
done
grep -q '^ext4.ko$' "$root/modules" || skip "the kernel package has no ext4 module"

cat >"$root/init" <<'EOF'
#!/bin/sh
export PATH=/usr/bin:/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules); do insmod /lib/modules/$m 2>/dev/null; done
prog=""; fs=ext4; mode=cut
for w in $(cat /proc/cmdline); do
  case "$w" in
    pc.prog=*) prog="${w#pc.prog=}" ;;
    pc.fs=*) fs="${w#pc.fs=}" ;;
    pc.mode=*) mode="${w#pc.mode=}" ;;
  esac
done
if [ "$mode" = probe ]; then
  echo "POWERCUT READY"
  poweroff -f
fi
# A disk that does not mount ends the machine, which the host reports.
if ! mount -t ext4 -o ro /dev/vda /src; then
  echo "POWERCUT FAILED to mount the source"
  poweroff -f
fi
if ! mount -t "$fs" /dev/vdb /dst; then
  echo "POWERCUT FAILED to mount the destination ($fs)"
  poweroff -f
fi
mkdir -p /dst/tree
sync
echo "POWERCUT READY"
echo "POWERCUT START"
case "$prog" in
  # Full paths: busybox's shell runs its own applet of a bare name.
  cp) /usr/bin/cp -r --preserve=timestamps /src/tree/. /dst/tree/ ;;
  rsync) /usr/bin/rsync -rt /src/tree/ /dst/tree/ ;;
  rsync-fsync) /usr/bin/rsync -rt --fsync /src/tree/ /dst/tree/ ;;
  zeltra*) ZELTRA_DRIVES='S=ro:/src/tree;D=/dst/tree' "/usr/bin/$prog" 'S:\' 'D:\' /S /O ;;
esac >/dev/null 2>/tmp/err </dev/null
rc=$?
echo "POWERCUT END rc=$rc"
if [ "$rc" -ne 0 ]; then head -n 5 /tmp/err; fi
if [ "$mode" = clean ]; then
  sync
  echo "POWERCUT SYNCED"
fi
while :; do sleep 3600; done
EOF
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

# --- Source tree -----------------------------------------------------------
# 8.3 names, random content, whole-second dates a year in the past.
src="$work/src/tree"
mkdir -p "$src"
if [ "$tree" = large ]; then
  ndirs=20 nfiles=100 nbig=4 bigmib=8
else
  ndirs=10 nfiles=20 nbig=1 bigmib=4
fi
base=$(($(date +%s) - 365 * 86400))
for ((d = 1; d <= ndirs; d++)); do
  dir="$src/$(printf 'D%02d' "$d")"
  mkdir -p "$dir"
  for ((f = 1; f <= nfiles; f++)); do
    file="$dir/$(printf 'F%04d.DAT' "$f")"
    head -c $(((RANDOM % 64 + 1) * 1024 - RANDOM % 1024)) /dev/urandom >"$file"
    touch -d "@$((base + d * 1000 + f * 7))" "$file"
  done
done
for ((b = 1; b <= nbig; b++)); do
  head -c $((bigmib * 1024 * 1024)) /dev/urandom >"$src/$(printf 'BIG%d.BIN' "$b")"
  touch -d "@$((base + 50000 + b))" "$src/$(printf 'BIG%d.BIN' "$b")"
done
for ((d = 1; d <= ndirs; d++)); do touch -d "@$((base + d))" "$src/$(printf 'D%02d' "$d")"; done
total_files=$(find "$src" -type f | wc -l)
tree_kib=$(du -sk "$src" | awk '{print $1}')
img_mib=$((tree_kib / 1024 * 2 + 64))
mkfs.ext4 -q -F -d "$work/src" "$work/src.img" "${img_mib}M" >/dev/null 2>&1 ||
  skip "mkfs.ext4 -d failed (e2fsprogs too old?)"
dst_mib=$((img_mib < 300 ? 300 : img_mib))

# The source's files as rel-path, size, digest, date key. The date key is the
# date DOS shows: local time, seconds rounded down to even.
listing() { # dir
  (cd "$1" && find . -type f -printf '%P\t%s\t%TY%Tm%Td%TH%TM %TS\n' | sort) |
    awk -F'\t' '{split($3, t, " "); printf "%s\t%s\t%s%02d\n", $1, $2, t[1], int(t[2] / 2) * 2}' >"$2.meta"
  (cd "$1" && find . -type f -print0 | xargs -0 -r md5sum | sed 's|  \./|\t|' |
    awk -F'\t' '{print $2 "\t" $1}' | sort) >"$2.sum"
  join -t "$(printf '\t')" "$2.meta" "$2.sum" >"$2"
  rm -f "$2.meta" "$2.sum"
}
listing "$src" "$work/src.list"

# Compares a destination with the source: prints "missing uptodate_wrong
# empty stale_wrong extra" and writes the wrong or missing files to $3.
compare() { # dstdir listfile badfile
  listing "$1" "$2"
  awk -F'\t' -v bad="$3" '
    NR == FNR { size[$1] = $2; key[$1] = $3; sum[$1] = $4; next }
    { seen[$1] = 1
      if (!($1 in sum)) { extra++; next }
      if ($4 == sum[$1]) next
      print $1 > bad
      if ($3 >= key[$1]) { uw++; if ($2 == 0) empty++ } else stale++ }
    END {
      for (f in sum) if (!(f in seen)) { missing++; print f > bad }
      printf "%d %d %d %d %d\n", missing, uw, empty, stale, extra }' \
    "$work/src.list" "$2"
  touch "$3"
}

# --- The machine -----------------------------------------------------------
now() { date +%s.%N; }
log_has() { grep -q "$1" "$2" 2>/dev/null; }
qemu_args() { # accel
  if [ "$1" = kvm ]; then
    echo "-accel kvm -cpu host -smp 2"
  else
    echo "-accel tcg -cpu max -smp 2"
  fi
}
boot() { # accel prog fs mode log dstimg
  # shellcheck disable=SC2046
  qemu-system-x86_64 $(qemu_args "$1") -m "$memory" -nodefaults -no-user-config \
    -display none -no-reboot -kernel "$vmlinuz" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 loglevel=3 panic=-1 mitigations=off pc.prog=$2 pc.fs=$3 pc.mode=$4" \
    -drive "file=$work/src.img,format=raw,if=virtio,readonly=on" \
    -drive "file=$6,format=raw,if=virtio,cache=unsafe" \
    -serial "file:$5" </dev/null >"$5.qemu" 2>&1 &
  qpid=$!
}
wait_for() { # pattern log seconds -> 0 when seen, 1 when not
  local until
  until=$(awk -v n="$(now)" -v s="$3" 'BEGIN {printf "%d", n + s}')
  while ! log_has "$1" "$2"; do
    kill -0 "$qpid" 2>/dev/null || return 1
    [ "$(date +%s)" -lt "$until" ] || return 1
    sleep 0.02
  done
}
cut_power() {
  kill -9 "$qpid" 2>/dev/null || true
  wait "$qpid" 2>/dev/null || true
  qpid=""
}

# Which accelerator boots the kernel: KVM can be there and still not run a
# stock kernel (a paravirtual /dev/kvm), so it is tried with a time limit.
probe() { # accel seconds
  truncate -s 16M "$work/probe.img"
  mkfs.ext4 -q -F "$work/probe.img" >/dev/null 2>&1
  : >"$work/probe.log"
  boot "$1" none ext4 probe "$work/probe.log" "$work/probe.img"
  local ok=1
  wait_for "POWERCUT READY" "$work/probe.log" "$2" && ok=0
  cut_power
  rm -f "$work/probe.img"
  return $ok
}
accel_cache="$cache/accel-$(uname -r)-$kver"
booted=0
if [ "$accel" = auto ]; then
  if [ -f "$accel_cache" ]; then
    accel="$(cat "$accel_cache")"
  else
    accel=tcg
    if [ -r /dev/kvm ] && [ -w /dev/kvm ] && probe kvm 30; then
      accel=kvm
      booted=1
    fi
    echo "$accel" >"$accel_cache"
  fi
  if [ "$booted" -eq 0 ] && [ "$accel" = kvm ]; then
    if probe kvm 30; then booted=1; else accel=tcg; fi
  fi
fi
[ "$booted" -eq 1 ] || probe "$accel" 180 ||
  skip "the virtual machine does not boot ($accel): $(tail -q -n 3 "$work/probe.log.qemu" "$work/probe.log" 2>/dev/null | tr '\n' ' ')"
say "kernel $kver, accelerator $accel, $total_files files ($tree_kib KiB), file systems $fslist"

# --- The cuts --------------------------------------------------------------
new_dst() { # fs img
  rm -f "$2"
  truncate -s "${dst_mib}M" "$2"
  if [ "$1" = xfs ]; then mkfs.xfs -q -f "$2" >/dev/null; else mkfs.ext4 -q -F "$2" >/dev/null; fi
}
# Repairs the image from outside and makes its tree readable at $work/view.
open_image() { # fs img -> prints the checker's status
  local rc=0
  if [ "$1" = xfs ]; then
    # The log is replayed by a mount; xfs_repair refuses a dirty one.
    if mount -o loop "$2" "$work/mnt"; then umount "$work/mnt"; fi
    xfs_repair "$2" >"$work/fsck.log" 2>&1 || rc=$?
  else
    e2fsck -fy "$2" >"$work/fsck.log" 2>&1 || rc=$?
  fi
  rm -rf "$work/view"
  if [ "$loop_ok" -eq 1 ]; then
    mount -o loop "$2" "$work/mnt"
    ln -s "$work/mnt/tree" "$work/view"
  else
    mkdir -p "$work/view.d"
    rm -rf "$work/view.d/tree"
    if debugfs -R "stat /tree" "$2" 2>/dev/null | grep -q Inode; then
      debugfs -R "rdump /tree $work/view.d" "$2" >/dev/null 2>&1
    else
      mkdir -p "$work/view.d/tree"
    fi
    ln -s "$work/view.d/tree" "$work/view"
  fi
  echo "$rc"
}
close_image() {
  if mountpoint -q "$work/mnt"; then umount "$work/mnt"; fi
  rm -rf "$work/view" "$work/view.d"
}
# The program's next run, on the host, onto the repaired destination.
rerun() { # prog dstdir
  mkdir -p "$2"
  local rc=0
  case "$1" in
    cp) cp -r --preserve=timestamps "$src/." "$2/" || rc=$? ;;
    rsync) rsync -rt "$src/" "$2/" || rc=$? ;;
    rsync-fsync) rsync -rt --fsync "$src/" "$2/" || rc=$? ;;
    *) ZELTRA_DRIVES="S=ro:$src;D=$2" "$1" 'S:\' 'D:\' /S /O </dev/null >"$work/rerun.log" 2>&1 || rc=$? ;;
  esac
  echo "$rc"
}

failures=()
fail() {
  failures+=("$*")
  say "CHECK FAILED: $*"
}
csv="$work/cuts.csv"
echo "program,fs,moment,cut,ended,rc,fsck,missing,uptodate_wrong,empty,stale_wrong,extra,repaired,still_wrong,still_uptodate_wrong,still_missing,rerun_rc,delay" >"$csv"
label_of() {
  case "$1" in
    cp) echo "cp -r --preserve=timestamps" ;;
    rsync) echo "rsync -rt" ;;
    rsync-fsync) echo "rsync -rt --fsync" ;;
    *) echo "zeltra" ;;
  esac
}

zi=0
for p in "${programs[@]}"; do
  case "$p" in
    cp | rsync | rsync-fsync) gprog="$p" ;;
    *) zi=$((zi + 1)); gprog="zeltra$zi" ;;
  esac
  is_zeltra=0
  case "$gprog" in zeltra*) is_zeltra=1 ;; esac
  for fs in ${fslist//,/ }; do
    # A clean run that syncs before the cut: the harness's own check, and
    # the length of a run for placing the cuts during it.
    img="$work/dst.img"
    log="$work/serial.log"
    new_dst "$fs" "$img"
    : >"$log"
    boot "$accel" "$gprog" "$fs" clean "$log" "$img"
    wait_for "POWERCUT START" "$log" 180 || {
      cut_power
      skip "the machine did not start the run: $(tail -q -n 3 "$log" "$log.qemu" | tr '\n' ' ')"
    }
    t0=$(now)
    wait_for "POWERCUT END" "$log" 900 || { cut_power; skip "a clean run of $(label_of "$p") did not end in 900 s"; }
    t1=$(now)
    wait_for "POWERCUT SYNCED" "$log" 300 || { cut_power; skip "the machine's sync did not end in 300 s"; }
    cut_power
    length=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
    say "$(label_of "$p") on $fs: a clean run takes $length s"
    if ! grep -q "POWERCUT END rc=0" "$log"; then
      fail "$(label_of "$p") on $fs: the clean run ended with $(grep -o 'rc=[0-9]*' "$log" | head -n 1): $(grep -A5 'POWERCUT END' "$log" | tail -n +2 | tr '\n' ' ')"
      continue
    fi
    fsck_rc=$(open_image "$fs" "$img")
    read -r m uw e st x < <(compare "$work/view" "$work/dst.list" "$work/bad.before")
    close_image
    rm -f "$work/bad.before"
    if [ "$m" -ne 0 ] || [ "$uw" -ne 0 ] || [ "$st" -ne 0 ]; then
      fail "$(label_of "$p") on $fs: a clean run with a sync left $m missing and $((uw + st)) wrong"
      continue
    fi

    for moment in ${moments//,/ }; do
      for ((c = 1; c <= cuts; c++)); do
        new_dst "$fs" "$img"
        : >"$log"
        boot "$accel" "$gprog" "$fs" cut "$log" "$img"
        wait_for "POWERCUT START" "$log" 180 || {
          cut_power
          skip "the machine did not start the run: $(tail -n 3 "$log" | tr '\n' ' ')"
        }
        case "$moment" in
          during)
            delay=$(awk -v l="$length" -v r="$RANDOM" 'BEGIN {printf "%.3f", l * (0.05 + 0.9 * r / 32768)}')
            sleep "$delay"
            ;;
          *)
            wait_for "POWERCUT END" "$log" 900 || { cut_power; skip "a run did not end in 900 s"; }
            case "$moment" in
              exit) delay=0 ;;
              *) delay=$(awk -v s="${moment%s}" -v r="$RANDOM" 'BEGIN {printf "%.3f", s + (s > 1 ? 0.5 : 0.2) * r / 32768}') ;;
            esac
            [ "$delay" = 0 ] || sleep "$delay"
            ;;
        esac
        cut_power
        ended=0
        rc=-
        if grep -q "POWERCUT END" "$log"; then
          ended=1
          rc=$(grep -o 'POWERCUT END rc=[0-9]*' "$log" | head -n 1 | sed 's/.*rc=//')
        fi
        fsck_rc=$(open_image "$fs" "$img")
        read -r m uw e st x < <(compare "$work/view" "$work/dst.list" "$work/bad.before")
        rr=$(rerun "$p" "$work/view")
        read -r m2 uw2 _ st2 _ < <(compare "$work/view" "$work/dst.list" "$work/bad.after")
        close_image
        repaired=$(sort "$work/bad.before" "$work/bad.after" "$work/bad.after" | uniq -u | wc -l)
        still=$((m2 + uw2 + st2))
        echo "$p,$fs,$moment,$c,$ended,$rc,$fsck_rc,$m,$uw,$e,$st,$x,$repaired,$still,$uw2,$m2,$rr,$delay" >>"$csv"
        say "$(label_of "$p") $fs $moment #$c: ended=$ended missing=$m up-to-date-wrong=$uw (empty $e) stale-wrong=$st repaired=$repaired still-wrong=$still fsck=$fsck_rc"
        rm -f "$work/bad.before" "$work/bad.after"
        if [ "$fsck_rc" -ge 4 ]; then
          fail "$(label_of "$p") $fs $moment #$c: the file system checker could not repair the image ($fsck_rc)"
        fi
        if [ "$is_zeltra" -eq 1 ]; then
          # What ZELTRA guarantees without a durable landing: a file is never
          # left half-written under an old date, so its next run copies every
          # file that is missing or dated older and ends with status 0.
          if [ "$rr" -ne 0 ]; then
            fail "zeltra $fs $moment #$c: the next run ended with status $rr: $(head -n 3 "$work/rerun.log" | tr '\n' ' ')"
          fi
          if [ "$m2" -ne 0 ] || [ "$st2" -ne 0 ]; then
            fail "zeltra $fs $moment #$c: after the next run $m2 files are missing and $st2 are wrong with an older date"
          fi
          if [ "$expect_durable" -eq 1 ]; then
            if [ "$uw" -ne 0 ]; then
              fail "zeltra $fs $moment #$c: $uw files look up to date with the wrong content"
            fi
            if [ "$still" -ne 0 ]; then
              fail "zeltra $fs $moment #$c: $still files are still wrong after the next run"
            fi
            if [ "$ended" -eq 1 ] && [ "$rc" = 0 ] && [ $((m + uw + st)) -ne 0 ]; then
              fail "zeltra $fs $moment #$c: the run had ended with status 0, yet $m files are missing and $((uw + st)) wrong"
            fi
          fi
        fi
      done
    done
  done
done

# --- The table -------------------------------------------------------------
[ -z "$results" ] || cp "$csv" "$results"
echo
echo "$total_files source files ($tree_kib KiB), $cuts cut(s) per moment, kernel $kver, $accel, seed $seed"
echo
echo "| program | fs | cut | files missing (mean) | files with the source's date but wrong content (mean, range) | of them empty (mean) | cuts with such files | repaired by the next run (mean) | still wrong after the next run (mean, range) |"
echo "|---|---|---|---|---|---|---|---|---|"
awk -F, -v programs="$(printf '%s\n' "${programs[@]}" | tr '\n' ' ')" -v fss="${fslist//,/ }" -v moments="${moments//,/ }" '
  function label(p) {
    if (p == "cp") return "`cp -r --preserve=timestamps`"
    if (p == "rsync") return "`rsync -rt`"
    if (p == "rsync-fsync") return "`rsync -rt --fsync`"
    return "zeltra"
  }
  function name(m) {
    if (m == "during") return "during the run"
    if (m == "exit") return "as it exits"
    sub(/s$/, "", m)
    return m " s after"
  }
  NR > 1 {
    k = $1 SUBSEP $2 SUBSEP $3
    n[k]++; miss[k] += $8; uw[k] += $9; emp[k] += $10; rep[k] += $13; still[k] += $14
    if (!(k in uwmin) || $9 < uwmin[k]) uwmin[k] = $9
    if (!(k in uwmax) || $9 > uwmax[k]) uwmax[k] = $9
    if (!(k in stmin) || $14 < stmin[k]) stmin[k] = $14
    if (!(k in stmax) || $14 > stmax[k]) stmax[k] = $14
    if ($9 > 0) withuw[k]++
  }
  END {
    np = split(programs, P, " "); nf = split(fss, F, " "); nm = split(moments, M, " ")
    for (i = 1; i <= np; i++) for (j = 1; j <= nf; j++) for (l = 1; l <= nm; l++) {
      k = P[i] SUBSEP F[j] SUBSEP M[l]
      if (!(k in n)) continue
      c = n[k]
      printf "| %s | %s | %s | %.1f | %.1f (%d to %d) | %.1f | %d of %d | %.1f | %.1f (%d to %d) |\n",
        label(P[i]), F[j], name(M[l]), miss[k] / c, uw[k] / c, uwmin[k], uwmax[k], emp[k] / c,
        withuw[k], c, rep[k] / c, still[k] / c, stmin[k], stmax[k]
    }
  }' "$csv"
echo
if [ ${#failures[@]} -gt 0 ]; then
  echo "${#failures[@]} check(s) failed:"
  printf '  %s\n' "${failures[@]}"
  [ "$check" -eq 0 ] || exit 1
else
  echo "every check held"
fi
