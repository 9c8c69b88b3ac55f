#!/bin/sh
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a while.
#
#   fuzz/run.sh [seconds per target]   (default 60)
#
# Builds into fuzz/build/ (ignored by git), keeps each target's corpus in
# fuzz/build/corpus/<target>/, and stops with a non-zero status when a target
# finds a fault; the crashing input is left in fuzz/build/.
set -eu

seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out="$here/build"
mkdir -p "$out"

flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I$root/src"

build() {
  name=$1
  shift
  echo "building $name"
  clang++ $flags -o "$out/$name" "$here/$name.cc" "$@"
}

build tokenizer_fuzz "$root/src/cmdline/command_line.cc"
build path_spec_fuzz "$root/src/cmdline/path_spec.cc" "$root/src/base/cp437.cc" \
  "$root/src/dos/expand.cc" "$root/src/dos/rules/names.cc"

for target in tokenizer_fuzz path_spec_fuzz; do
  corpus="$out/corpus/$target"
  mkdir -p "$corpus"
  if [ -d "$here/seeds/$target" ]; then
    cp -n "$here/seeds/$target"/* "$corpus"/ 2>/dev/null || true
  fi
  echo "running $target for $seconds s"
  (cd "$out" && "./$target" -max_total_time="$seconds" -max_len=512 -print_final_stats=1 "$corpus")
done
