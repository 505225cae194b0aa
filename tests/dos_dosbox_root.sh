#!/bin/sh
# SPDX-License-Identifier: MIT
# QORDEXT.COM given a root as the text file: A:, A:\, and .. from A:\SUB.
# A root is no file: "Output file does not exist!", status 1, and nothing
# made. DOSBox 0.74's create, asked for a root, adds an entry of no name to
# it, whichever program asks (fsck.fat: "Bad short file name"): the run
# refuses a root before it creates anything. On a FAT floppy that fsck.fat
# checks after each run.
#   dos_dosbox_root.sh LAUNCHER
set -eu
# shellcheck source-path=SCRIPTDIR source=dos_lib.sh disable=SC1091 # followed where shellcheck is given it too
. "$(dirname "$0")/dos_lib.sh"
new_floppy
put "$work/conf.bin" ::CONF.BIN
mmd -i "$floppy" ::SUB
before=$(tree_names)
# case FOLDER TARGET: TARGET, with FOLDER current.
for case in 'C: A:' "C: A:\\" 'A:\SUB ..'; do
  # shellcheck disable=SC2086 # two words
  set -- $case
  launch QORDEXT_DOSBOX_FOLDER="$1" 'A:\CONF.BIN' "$2"
  check_disk "$2 from $1"
  expect 1 "$work/not-created" "$2 from $1"
  [ "$(tree_names)" = "$before" ] || fail "$2 from $1: the floppy holds $(tree_names)"
done
echo "dos_dosbox_root: a root is refused as the text file, and nothing is made"
