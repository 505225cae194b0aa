#!/bin/sh
# SPDX-License-Identifier: MIT
# QORDEXT.COM linked with a rename that raises a Ctrl+C as it returns, as
# FreeDOS may take a key pressed during the call at its end. Each rename
# runs with Ctrl+C held, in one step with the run's record of it, and then
# the Ctrl+C ends the run as an interrupted run ends: status 1, no
# completion line, and on the disk what a failed run may leave, nothing of
# the run's beside the text file:
#   QNAME.COM, as QORDEXT.Pnn is renamed QORDEXT.Tnn: the old text file as
#   it was, a new one not made, QORDEXT.Tnn removed by the name it has;
#   QHELD.COM, as QORDEXT.Tnn is renamed to the text file's name, in the
#   commit: the text file holding the whole new text.
# Over an existing text file and a new one, on a FAT floppy that fsck.fat
# checks.
#   dos_freedos_held_commit.sh LAUNCHER QNAME.COM QHELD.COM
set -eu
# shellcheck source-path=SCRIPTDIR source=dos_lib.sh disable=SC1091 # followed where shellcheck is given it too
. "$(dirname "$0")/dos_lib.sh"
name_break=$2 held_break=$3
for program in "$name_break" "$held_break"; do
  for target in OUT.TXT NEW.TXT; do
    label="$(basename "$program"), $target"
    on_old "$program" "$target" 1 "$work/broken" "$label"
    if [ "$program" = "$name_break" ]; then
      kept_old "$label"
    else
      expected="::/CONF.BIN ::/$target "
      [ "$target" = OUT.TXT ] || expected="::/CONF.BIN ::/NEW.TXT ::/OUT.TXT "
      [ "$(names)" = "$expected" ] || fail "$label: the floppy holds $(names)"
      holds "$target" '/PATH=C:\DATA' "$label"
    fi
  done
done
echo "dos_freedos_held_commit: a Ctrl+C at a rename ends the run with status 1 and the disk as after a failure"
