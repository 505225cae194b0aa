#!/bin/sh
# SPDX-License-Identifier: MIT
# QORDEXT.COM given a text file whose path DOS takes, but whose folder has no
# room in a path for the temporary file's longer name: DOSBox 0.74 takes
# paths of up to 81 characters, and QORDEXT.Pnn, 11 characters, makes the
# path of a text file named OUT.TXT 4 characters longer, and of one named A
# 10. There the temporary file cannot be made, and the text file is written
# in place, as where no file can be made beside it; FreeDOS makes it, and
# replaces the file. Either way the run converts, on a FAT floppy that
# fsck.fat checks, and leaves nothing else: OUT.TXT at 78 and at 81
# characters, A at 76, each under seven folders of 8 characters and one
# that makes up the length.
#   dos_dosbox_long_path.sh LAUNCHER
set -eu
# shellcheck source-path=SCRIPTDIR source=dos_lib.sh disable=SC1091 # followed where shellcheck is given it too
. "$(dirname "$0")/dos_lib.sh"
export MTOOLS_NO_VFAT=1
# The old text, shorter than the new one: DOSBox cuts no file on a disk
# image, and fails a write in place over a longer one.
printf 'old' >"$work/old"
# case NAME LENGTH: the text file NAME, its path LENGTH characters long.
for case in "OUT.TXT 78" "OUT.TXT 81" "A 76"; do
  # shellcheck disable=SC2086 # two words
  set -- $case
  new_floppy
  put "$work/conf.bin" ::CONF.BIN
  folder=""
  for level in 1 2 3 4 5 6 7; do
    folder="$folder/D000000$level"
    mmd -i "$floppy" "::$folder"
  done
  # "A:" and seven folders of 9 characters, "\" included, are 65; then "\",
  # the last folder, "\" and the name.
  last=$(printf 'E0000000' | head -c $(($2 - 65 - 2 - ${#1})))
  folder="$folder/$last"
  mmd -i "$floppy" "::$folder"
  put "$work/old" "::$folder/$1"
  path=$(printf 'A:%s/%s' "$folder" "$1" | sed 's|/|\\|g')
  [ ${#path} = "$2" ] || fail "$path: ${#path} characters, not $2"
  dump "$work/before"
  launch 'A:\CONF.BIN' "$path"
  check_disk "$path"
  expect 0 "$work/completed" "$path"
  cp "$work/text" "$work/before$folder/$1"
  dump "$work/after"
  diff -r "$work/before" "$work/after" >"$work/diff" || fail "$path: the files changed: $(cat "$work/diff")"
done
echo "dos_dosbox_long_path: a text file whose folder takes no longer name is written in place"
