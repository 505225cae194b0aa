#!/bin/sh
# SPDX-License-Identifier: MIT
# QCLOSE.COM, QORDEXT.COM linked with a close that raises a Ctrl+C itself the
# first time it closes a file the run has committed: the temporary file,
# its new text written, as FreeDOS takes a Ctrl+C inside that close on a
# slow disk. The run must close the file before it removes it: deleted
# while still open, its entry would be written back when DOS closes it at
# the end of the run, over clusters that are free again, and the next files
# copied to the disk would share them. On a FAT floppy that fsck.fat checks,
# over an existing text file and a new one: status 1, the old text file as
# it was, a new one not made, and no temporary file left.
#   dos_freedos_close_break.sh LAUNCHER QCLOSE.COM
set -eu
# shellcheck source-path=SCRIPTDIR source=dos_lib.sh disable=SC1091 # followed where shellcheck is given it too
. "$(dirname "$0")/dos_lib.sh"
program=$2
for target in OUT.TXT NEW.TXT; do
  on_old "$program" "$target" 1 "$work/broken" "$target"
  kept_old "$target"
done
echo "dos_freedos_close_break: a Ctrl+C inside the temporary file's close leaves it closed and removed, the disk clean"
