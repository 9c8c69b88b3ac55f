#!/usr/bin/env bash
# Builds ZELTRA (the program and its manual page, all that `cmake --install
# build` wants) and shows what it does on the example tree: a master tree and
# an installed copy that is partly out of date. Git keeps neither dates nor
# permissions nor extended attributes, so the script lays out a fresh copy of
# examples/ in a temporary directory and gives every entry its date, its
# permissions and its DOS attributes before ZELTRA runs on it.
#
#   scripts/demo.sh [--no-build] [--keep]
#
# --no-build  use build/zeltra as it is (or the program named by $ZELTRA)
# --keep      leave the demo directory behind for a closer look
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build=1
keep=0
for arg in "$@"; do
  case "$arg" in
    --no-build) build=0 ;;
    --keep) keep=1 ;;
    *) echo "usage: $0 [--no-build] [--keep]" >&2; exit 2 ;;
  esac
done

if [ "$build" -eq 1 ]; then
  "$root/scripts/install-deps.sh" --program
  echo "Building ZELTRA in $root/build ..."
  log="$(mktemp)"
  if ! { cmake -S "$root" -B "$root/build" && cmake --build "$root/build" --target zeltra zeltra_manpage -j"$(nproc)"; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
fi
zeltra="${ZELTRA:-$root/build/zeltra}"
# The runs start in the demo directory, and the printed commands anywhere.
case "$zeltra" in
  /*) ;;
  */*) zeltra="$PWD/$zeltra" ;;
esac
[ -x "$zeltra" ] || { echo "no $zeltra; run without --no-build" >&2; exit 1; }

demo="$(mktemp -d "${TMPDIR:-/tmp}/zeltra-demo.XXXXXX")"
if [ "$keep" -eq 0 ]; then
  # Read-only entries would stop a plain user's removal.
  trap 'chmod -R u+w "$demo" 2>/dev/null; rm -rf "$demo"' EXIT
fi
cp -R "$root/examples/master" "$root/examples/installed" "$demo/"
mkdir -p "$demo/master/empty"

# Entry, modification time (local time), and what else it gets.
# Directories get their dates last, after the files in them are touched.
layout=(
  "master/README.TXT|2024-03-01 10:00:00|"
  "master/setup.cfg|2024-03-01 10:00:00|"
  "master/loader.sys|2024-01-10 08:00:00|attrib 0x26"
  "master/.settings|2024-01-10 08:00:00|"
  "master/bin/start.bat|2024-02-15 09:30:00|"
  "master/docs/manual.txt|2024-03-01 10:00:00|"
  "master/docs/license.txt|2023-01-01 00:00:00|readonly"
  "master/docs/What's new in 2.1.txt|2024-03-01 10:00:00|"
  "master/data/prices.csv|2024-02-28 17:45:13|"
  "master/.cache/index.db|2024-03-01 10:00:00|"
  "installed/README.TXT|2023-06-01 12:00:00|"
  "installed/setup.cfg|2024-05-01 12:00:00|"
  "installed/bin/start.bat|2024-02-15 09:30:01|"
  "installed/docs/manual.txt|2024-02-29 23:59:58|"
  "installed/docs/license.txt|2023-01-01 00:00:00|readonly"
)
xattr_note=""
for entry in "${layout[@]}"; do
  IFS='|' read -r path when extra <<<"$entry"
  file="$demo/$path"
  case "$extra" in
    readonly) chmod a-w "$file" ;;
    attrib*)
      # Quoted, so that setfattr stores the text "0x26", not the byte 26h.
      if ! setfattr -n user.DOSATTRIB -v "\"${extra#attrib }\"" "$file" 2>/dev/null; then
        xattr_note="(This file system keeps no extended attributes: LOADER.SYS is not hidden here.)"
      fi
      ;;
  esac
  touch -d "$when" "$file"
done
for dir in master/bin master/docs master/data master/.cache master/empty master \
           installed/bin installed/docs installed; do
  touch -d "2024-01-01 00:00:00" "$demo/$dir"
done

# Lists a tree: date and time, permissions, DOS attributes, host path.
show_tree() {
  (
    cd "$demo/$1"
    find . -mindepth 1 | LC_ALL=C sort | while IFS= read -r p; do
      attr="$(getfattr --only-values -n user.DOSATTRIB "$p" 2>/dev/null | tr -d '\0' || true)"
      printf '  %s  %s  %-5s %s\n' "$(date -r "$p" '+%Y-%m-%d %H:%M:%S')" \
        "$(stat -c %A "$p")" "${attr:--}" "${p#./}"
    done
  )
}

# A word as a shell reads it back: in single quotes unless it is made of
# characters that the shell takes as they are.
shell_word() {
  case "$1" in
    '' | *[!A-Za-z0-9_./:=,+@%-]*) printf "'%s'" "${1//\'/\'\\\'\'}" ;;
    *) printf '%s' "$1" ;;
  esac
}

# Runs ZELTRA with the two trees as drives C: and D:, and first prints the
# command as a shell takes it, drives and all, so that it can be pasted.
# The master drive is mapped read-only: nothing can change it.
drives="C=ro:$demo/master;D=$demo/installed"
run() {
  local line arg
  line="ZELTRA_DRIVES=$(shell_word "$drives") $(shell_word "$zeltra")"
  for arg in "$@"; do line+=" $(shell_word "$arg")"; done
  printf '\n$ %s\n' "$line"
  local rc=0
  (cd "$demo" && ZELTRA_DRIVES="$drives" "$zeltra" "$@") || rc=$?
  printf '(exit status %d)\n' "$rc"
}

cat <<EOF
ZELTRA demo in $demo

Drive C: is the master tree, drive D: the installed copy:
  ZELTRA_DRIVES=$(shell_word "$drives")

The master tree (date and time, permissions, DOS attributes, name):
$(show_tree master)
$xattr_note

The installed copy, partly out of date:
$(show_tree installed)

DOS sees dates to the even second, so BIN\\START.BAT at 09:30:01 counts as
09:30:00 and is as new as the master's. SETUP.CFG was changed locally after
the master's and is left alone. README.TXT and DOCS\\MANUAL.TXT are older,
DATA\\PRICES.CSV, LOADER.SYS, the hidden .settings and the new document are
missing. The hidden directory .cache is never walked.
EOF

echo
echo "1. What would be copied: /R reports, /O means older files need no question,"
echo "   /S walks the subdirectories (a listing makes none of the missing ones)."
run 'C:\' 'D:\' /S /R /O

echo
echo "2. The same as a plain list for a script: /R with /Q gives one full line per file."
run /r /q /o /s 'C:\' 'D:\'

echo
echo "3. Bring the installed copy up to date."
run 'C:\' 'D:\' /S /O

echo
echo "4. Nothing is left to do:"
run -R -Q -O -S 'C:\' 'D:\'

cat <<EOF

The installed copy now (copies carry the master's dates, to the even second,
and its attributes with archive (20h) added; the read-only license stays as it was):
$(show_tree installed)
EOF
echo
if [ "$keep" -eq 1 ]; then
  echo "The demo directory stays: $demo"
  echo "Each command above runs again when pasted into a shell."
else
  echo "The demo directory is removed now; with --keep it stays, and each"
  echo "command above runs again when pasted into a shell."
fi
