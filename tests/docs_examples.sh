#!/usr/bin/env bash
# Runs the examples of the README's "Using it" section and of the manual's
# EXAMPLES section as a newcomer would paste them, with the built program on
# the PATH and /tmp/ turned into a directory of the test's own, and checks
# what they leave behind.
#
#   tests/docs_examples.sh <source root> <zeltra binary>
set -euo pipefail
root="$(cd "$1" && pwd)"
zeltra="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
work="$(mktemp -d "${TMPDIR:-/tmp}/zeltra-docs.XXXXXX")"
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
mkdir -p "$work/bin"
ln -s "$zeltra" "$work/bin/zeltra"

fail() { echo "FAILED: $*" >&2; exit 1; }

# The manual's example blocks, in order, as plain shell text.
man_examples() {
  sed -n '/^\.SH EXAMPLES/,/^\.SH /p' "$root/man/zeltra.1" |
    sed -n '/^\.nf/,/^\.fi/p' | grep -v '^\.nf$\|^\.fi$' |
    sed -e 's/\\(aq/'"'"'/g' -e 's/\\-/-/g' -e 's/\\e/\\/g'
}

# The README's indented commands of its "Using it" section but the synopsis.
readme_examples() {
  sed -n '/^## Using it/,/^## /p' "$root/README.md" | sed -n 's/^    //p' | grep -v '^zeltra \['
}

run_examples() {  # name, text, directory to start in
  local script="$work/$1.sh"
  {
    echo 'set -e'
    printf '%s\n' "$2" | sed "s#/tmp/#$work/tmp/#g; s#build/zeltra#zeltra#g"
  } >"$script"
  mkdir -p "$work/tmp"
  echo "== $1"
  cat "$script"
  (cd "$3" && PATH="$work/bin:$PATH" bash "$script") || fail "$1 stopped with status $?"
}

examples="$(man_examples)"
[ -n "$examples" ] || fail "no examples in the manual"
# The attribute example needs a file system with extended attributes.
if ! setfattr -n user.probe -v 1 "$work" 2>/dev/null; then
  echo "(this file system keeps no extended attributes: the setfattr example is left out)"
  examples="$(printf '%s\n' "$examples" | grep -v '^setfattr')"
fi
run_examples manual "$examples" "$work"
t="$work/tmp"
[ -f "$t/zeltra-apps/BIN/START.BAT" ] || fail "the first example copied nothing"
grep -q 'NEWS.TXT' "$work/pending.txt" || fail "pending.txt does not name the new file"
[ -f "$t/zeltra-work/BACKUP/NOTES.TXT" ] || fail "the BACKUP example copied nothing"
[ "$(cat "$t/zeltra-apps/APPS/EDIT.EXE")" = "edit 2" ] || fail "EDIT.EXE was not updated"
[ ! -e "$t/zeltra-apps/APPS/VIEW.EXE" ] || fail "VIEW.EXE was copied although /U was given"

chmod -R u+w "$t" && rm -rf "$t"
run_examples readme "$(readme_examples)" "$root"
[ -f "$t/zeltra-apps/README.TXT" ] && [ -f "$t/zeltra-apps/docs/manual.txt" ] ||
  fail "the README's example did not copy the example tree"
echo "every example works"
