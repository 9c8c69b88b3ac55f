#!/usr/bin/env bash
# Holds the sources to the parts' seams: a file includes another part only
# through that part's public headers, the product never includes the test
# doubles, and a part's tests (tests/<part>/) may use the part's insides, as
# may the rigs of the test support that set a part up for them.
#
#   tests/layout_check.sh [source root]
#
# Inside the host, no component includes the facade's header.
#
# Prints one line per offending include and exits 1 when there is any.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

# Each part and its public headers; the deepest folder that is a part owns a
# file.
declare -A public=(
  [base]="program_exit.h cp437.h"
  [dos]="dos_services.h dos_types.h"
  [dos/rules]="names.h attrib.h"
  [host]="host_dos.h"
  [terminal]="terminal.h tty.h"
  [screen]="screen.h"
  [console]="console_routing.h help.h"
  [cmdline]="command_line.h path_spec.h"
  [copy]="copy_file.h overwrite_prompt.h"
  [driver]="run.h"
  [testing]="dos_faults.h dos_null.h fake_terminal.h"
)

# The rigs of the test support (below tests/) and the part each sets up.
declare -A rig=(
  [support/scan_rig.h]=driver
)

part_of() {  # a path below src/ or tests/, without that prefix
  local dir
  dir="$(dirname "$1")"
  while [ "$dir" != "." ]; do
    if [ -n "${public[$dir]+x}" ]; then
      echo "$dir"
      return
    fi
    dir="$(dirname "$dir")"
  done
  echo ""
}

bad=0
while IFS= read -r file; do
  case "$file" in
    src/*) own="$(part_of "${file#src/}")" where=src ;;
    tests/*)
      own="${rig[${file#tests/}]:-$(part_of "${file#tests/}")}"
      where=tests
      ;;
    *) continue ;;
  esac
  while IFS= read -r line; do
    inc="${line#*\"}"
    inc="${inc%%\"*}"
    [ -f "src/$inc" ] || continue  # a test's own helpers, or a system header
    target="$(part_of "$inc")"
    if [ "$where" = src ] && [ "$target" = testing ] && [ "$own" != testing ]; then
      echo "$file: the product includes a test double: $inc"
      bad=1
      continue
    fi
    [ "$target" = "$own" ] && continue
    name="$(basename "$inc")"
    if [[ " ${public[$target]} " != *" $name "* ]]; then
      echo "$file: $inc is internal to src/$target"
      bad=1
    fi
  done < <(grep -h '^#include "' "$file" || true)
done < <(find src tests -name '*.h' -o -name '*.cc' -o -name '*.cpp' | sort)

# Every file of a part folder belongs to a listed part.
while IFS= read -r file; do
  rel="${file#src/}"
  [ "$rel" = main.cpp ] || [ "$rel" = CMakeLists.txt ] && continue
  if [ -z "$(part_of "$rel")" ]; then
    echo "$file: in no part"
    bad=1
  fi
done < <(find src -type f | sort)

# Inside the host, the components stand alone: only the facade's sources
# include its header (host_class.h); every other source and header of
# src/host is a component's, behind its own header.
facade="host.cc host_dos.cc command_tail.cc drive_calls.cc files.cc transfer.cc search_calls.cc
        attribute_calls.cc host_name_calls.cc copyahead.cc host_class.h"
while IFS= read -r file; do
  name="$(basename "$file")"
  [[ " $(echo $facade) " == *" $name "* ]] && continue
  if grep -q '^#include "host/host_class.h"' "$file"; then
    echo "$file: a component of the host includes the facade's header"
    bad=1
  fi
done < <(find src/host -name '*.h' -o -name '*.cc' | sort)
exit "$bad"
