#!/usr/bin/env bash
# Installs the Debian packages that building and testing ZELTRA needs.
#
#   scripts/install-deps.sh [--program]
#
# --program  only what building the program and running the demo need
set -euo pipefail
# btrfs-progs and xfsprogs: the tests of copies that share data make such
# file systems on loop devices where the machine allows. openssh-server,
# openssh-client and sshfs: the tests of a file system without unnamed files
# mount an sshfs share served on the loopback address. strace: they count
# the calls that a copy onto the share makes. qemu-system-x86, busybox-static,
# cpio and kmod: the power-cut test boots a small virtual machine. clang and
# libclang-rt-14-dev: the fuzz targets are built with libFuzzer. clang-tidy:
# the bugprone and performance checks over the sources. time: the
# memory benchmark reads a run's peak memory from /usr/bin/time -v. tmux: the
# tests of a terminal that re-wraps its lines on a resize run the program in it.
packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libvterm-dev attr
  clang-format clang-tidy mandoc dpkg-dev lintian samba smbclient openssh-server openssh-client sshfs
  btrfs-progs xfsprogs strace qemu-system-x86 busybox-static cpio kmod clang libclang-rt-14-dev time
  tmux)
if [ "${1:-}" = "--program" ]; then
  # attr: the demo gives its files DOS attributes with setfattr.
  packages=(cmake g++ make attr)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
