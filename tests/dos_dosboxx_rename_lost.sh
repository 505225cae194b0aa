#!/bin/sh
# SPDX-License-Identifier: MIT
# QLOST.COM, QORDEXT.COM linked with a rename that says it succeeded and does
# nothing, as DOSBox-X's rename does in a folder with one free entry that
# cannot grow (there it drops the file, and then the old text file was
# deleted too). The new text must be found whole under its new name before
# the old file is deleted: here it is not, and the run fails with "Output
# file could not be written!", status 1, the old text file as it was, a new
# one not made, no temporary file left, and the disk clean.
#   dos_dosboxx_rename_lost.sh LAUNCHER QLOST.COM
set -eu
# shellcheck source-path=SCRIPTDIR source=dos_lib.sh disable=SC1091 # followed where shellcheck is given it too
. "$(dirname "$0")/dos_lib.sh"
program=$2
for target in OUT.TXT NEW.TXT; do
  on_old "$program" "$target" 1 "$work/failed" "$target"
  kept_old "$target"
done
echo "dos_dosboxx_rename_lost: a rename that keeps no file fails the run before the old text file is deleted"
