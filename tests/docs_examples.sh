#!/usr/bin/env bash
# Runs the examples of the README's "Using it" and "The DOS view of Linux
# names" sections and of the manual's EXAMPLES section as a newcomer would
# paste them, with the built program on the PATH and /tmp/ turned into a
# directory of the test's own, and checks what they leave behind and print;
# then runs the demo and pastes every command it prints.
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

# The README's section on the DOS view: its indented commands, and the
# output it shows for them (its fenced block).
view_section() { sed -n '/^## The DOS view of Linux names/,/^## /p' "$root/README.md"; }
view_examples() { view_section | sed -n 's/^    //p'; }
view_output() { view_section | sed -n '/^```$/,/^```$/p' | grep -v '^```$'; }

run_examples() {  # name, text, directory to start in; standard output in $work/<name>.out
  local script="$work/$1.sh"
  {
    echo 'set -e'
    printf '%s\n' "$2" | sed "s#/tmp/#$work/tmp/#g; s#build/zeltra#zeltra#g"
  } >"$script"
  mkdir -p "$work/tmp"
  echo "== $1"
  cat "$script"
  local rc=0
  (cd "$3" && PATH="$work/bin:$PATH" bash "$script") >"$work/$1.out" || rc=$?
  cat "$work/$1.out"
  [ "$rc" -eq 0 ] || fail "$1 stopped with status $rc"
}

# Pasted at once without bracketed paste, the lines behind a zeltra command
# reach it as keys: every block of commands in the README and in the
# manual's EXAMPLES that runs zeltra ends with it. A README block is its
# indented lines, blank lines between them included, as Markdown shows it.
blocks_end_with_zeltra() {  # name; the blocks on standard input, each ended by a line "@@"
  # A line that runs it: zeltra or build/zeltra, after any variables set for it.
  local run='^([A-Z_]+=("[^"]*"|\047[^\047]*\047|[^ ]*) )*(build/)?zeltra( |$)'
  awk -v name="$1" -v run="$run" '
    /^@@$/ { if (has && last !~ run) { print name ": a block runs zeltra and ends with: " last; bad = 1 }
             has = 0; last = ""; next }
    { if ($0 ~ run) has = 1; if ($0 != "") last = $0 }
    END { exit bad }'
}
awk '/^    / { print substr($0, 5); open = 1; next }
     /^$/ { next }
     { if (open) print "@@"; open = 0 }
     END { if (open) print "@@" }' "$root/README.md" | grep -v '^zeltra \[' |
  blocks_end_with_zeltra README || fail "a README block goes on after its zeltra command"
sed -n '/^\.SH EXAMPLES/,/^\.SH /p' "$root/man/zeltra.1" | sed -n '/^\.nf/,/^\.fi/p' |
  sed -e 's/^\.fi$/@@/' -e '/^\.nf$/d' -e 's/\\-/-/g' |
  blocks_end_with_zeltra manual || fail "a block of the manual's EXAMPLES goes on after its zeltra command"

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

chmod -R u+w "$t" && rm -rf "$t"
view="$(view_examples)"
[ -n "$view" ] || fail "no example in the README's section on the DOS view"
run_examples view "$view" "$root"
[ "$(cat "$work/view.out")" = "$(view_output)" ] ||
  fail "the DOS view example printed what the README does not show"
[ ! -e "$t/zeltra-view/copy/.cache" ] || fail "the hidden directory was walked"

# The demo, keeping its trees; then every command it printed, pasted into a
# shell elsewhere. Each must run, and the last, run again, must print what
# it printed in the demo (nothing was left to do either time).
echo "== demo"
TMPDIR="$work" ZELTRA="$zeltra" bash "$root/scripts/demo.sh" --no-build --keep \
  </dev/null >"$work/demo.out" 2>"$work/demo.err" ||
  { cat "$work/demo.out" "$work/demo.err"; fail "the demo stopped with status $?"; }
mapfile -t commands < <(sed -n 's/^\$ //p' "$work/demo.out")
[ "${#commands[@]}" -ge 4 ] || fail "the demo printed ${#commands[@]} commands"
last_run() {  # what a run printed between its command and its exit status
  awk '/^\$ /{out=""; on=1; next} /^\(exit status/{if(on) last=out; on=0} on{out=out $0 "\n"} END{printf "%s", last}'
}
expected="$(last_run <"$work/demo.out")"
for command in "${commands[@]}"; do
  echo "\$ $command"
  (cd "$work" && bash -c "$command") </dev/null >"$work/pasted.out" 2>/dev/null ||
    fail "the demo's command stopped with status $?: $command"
  cat "$work/pasted.out"
  echo
done
[ "$(cat "$work/pasted.out")" = "$expected" ] ||
  fail "the demo's last command, pasted, printed something else than in the demo"
echo "every example works"
