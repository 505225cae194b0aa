#!/bin/sh
# SPDX-License-Identifier: MIT
# QORDEXT.COM in a folder with room for the temporary file but for no other
# entry, on a FAT floppy that fsck.fat checks after each run. DOSBox 0.74
# adds a rename's new entry before it removes the old one, so there it
# refuses to rename QORDEXT.Pnn to QORDEXT.Tnn: the run then removes
# QORDEXT.Pnn and writes the text file in place, as where no file can be
# made beside it. FreeDOS renames in place, and replaces the file. Either
# way the run converts, and leaves nothing else:
#   1. a root with one free entry, over an existing text file;
#   2. a root with two free entries, a new text file;
#   3. a subfolder with one free entry, four clusters free on the disk.
#   dos_dosbox_full_folder.sh LAUNCHER
set -eu
# shellcheck source-path=SCRIPTDIR source=dos_lib.sh disable=SC1091 # followed where shellcheck is given it too
. "$(dirname "$0")/dos_lib.sh"
# The old text, shorter than the new one: DOSBox cuts no file on a disk
# image, and fails a write in place over a longer one.
printf 'old' >"$work/old"
# case FOLDER TARGET OTHERS: FOLDER "root" or "sub", TARGET OUT.TXT (there
# before) or NEW.TXT, OTHERS the empty files that leave the folder one or
# two entries free.
for case in "root OUT.TXT 221" "root NEW.TXT 220" "sub OUT.TXT 12"; do
  # shellcheck disable=SC2086 # three words
  set -- $case
  label="$1, $2, $3 other files"
  new_floppy
  put "$work/conf.bin" ::CONF.BIN
  folder=::
  if [ "$1" = sub ]; then
    mmd -i "$floppy" ::SUB
    folder=::SUB
  fi
  put "$work/old" "$folder/OUT.TXT"
  empty_files "$3" "$folder"
  if [ "$1" = sub ]; then
    # ".", "..", OUT.TXT and 12 others: one free entry of the folder's one
    # cluster. And four clusters free, the room of the longest text.
    leave 2048
    path="A:\\SUB\\$2"
  else
    [ "$(mdir -b -i "$floppy" :: | wc -l)" = $((2 + $3)) ] || fail "$label: the root holds $(mdir -b -i "$floppy" :: | wc -l) entries"
    path="A:\\$2"
  fi
  dump "$work/before"
  launch 'A:\CONF.BIN' "$path"
  check_disk "$label"
  expect 0 "$work/completed" "$label"
  folder_path=""
  [ "$1" = root ] || folder_path=SUB/
  cp "$work/text" "$work/before/$folder_path$2"
  dump "$work/after"
  diff -r "$work/before" "$work/after" >"$work/diff" || fail "$label: the files changed: $(cat "$work/diff")"
done
echo "dos_dosbox_full_folder: a folder with no entry for a rename is written in place, and converts"
