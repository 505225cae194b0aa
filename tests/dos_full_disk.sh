#!/bin/sh
# SPDX-License-Identifier: MIT
# QORDEXT.COM replacing a text file on a floppy disk without the room for the
# new text: the run says so with status 1 before it writes anything, the old
# text file keeps its bytes, no temporary file is left, and the file system
# is clean. With two clusters free where the text needs four; once more with
# a folder named QORDEXT.T00 beside it, which is no reason to write the text
# file in place; and with no cluster free and 200 other files, whose entries
# stay whole.
#   dos_full_disk.sh LAUNCHER
set -eu
# shellcheck source-path=SCRIPTDIR source=dos_lib.sh disable=SC1091 # followed where shellcheck is given it too
. "$(dirname "$0")/dos_lib.sh"
# Twenty full slots: a text of 1619 bytes, four clusters of the floppy.
head -c 1600 /dev/zero | tr '\0' x >"$work/conf.bin"
printf 'another file' >"$work/other"

# case FREE-BYTES FOLDER OTHER-FILES
for case in "1024 - 0" "1024 QORDEXT.T00 0" "0 - 200"; do
  # shellcheck disable=SC2086 # three words
  set -- $case
  left=$1 folder=$2 others=$3
  [ "$folder" != - ] || folder=""
  label="$left bytes free${folder:+, a folder $folder}, $others other files"
  rm -f "$work/fill"
  rm -rf "$work/c"
  old_floppy
  [ -z "$folder" ] || mmd -i "$floppy" "::$folder"
  expected_names="::/CONF.BIN ::/FILL ::/OUT.TXT ${folder:+::/$folder/ }"
  for other in $(seq "$others"); do
    put "$work/other" "::F$other.TXT"
    expected_names="$expected_names::/F$other.TXT "
  done
  expected_names=$(echo "$expected_names" | tr ' ' '\n' | sed '/^$/d' | sort | tr '\n' ' ')
  # Leave LEFT bytes free: two clusters where the new text needs four, or
  # none at all, where DOSBox 0.74 would write the text over the root
  # directory and say it succeeded.
  leave "$left"

  mkdir "$work/c"
  launch 'A:\CONF.BIN' 'A:\OUT.TXT'
  # The failure alone, before anything is echoed: the room is looked for first.
  expect 1 "$work/no-room" "$label"

  mcopy -n -i "$floppy" ::OUT.TXT "$work/after.txt"
  cmp -s "$work/after.txt" "$work/old.txt" ||
    fail "$label: OUT.TXT holds: $(head -c 100 "$work/after.txt")"
  mcopy -n -i "$floppy" ::CONF.BIN "$work/conf.after"
  cmp -s "$work/conf.after" "$work/conf.bin" || fail "$label: CONF.BIN changed"
  for other in $(seq "$others"); do
    mcopy -n -i "$floppy" "::F$other.TXT" "$work/other.after"
    cmp -s "$work/other.after" "$work/other" || fail "$label: F$other.TXT changed"
  done
  [ "$(names)" = "$expected_names" ] || fail "$label: the floppy holds $(names)"
  check_disk "$label"
done
echo "dos_full_disk: the old text file and every other entry survived a full disk"
