#!/bin/sh
# SPDX-License-Identifier: MIT
# QTWICE.COM, QORDEXT.COM linked with a delete, and a rename of QORDEXT.Pnn
# to QORDEXT.Tnn, that are each made twice and answer as the second one did:
# as FreeDOS makes a call again once a Ctrl+C handler returns, as this
# program's does while Ctrl+C is held. The second call finds the file the
# first one deleted or renamed gone, and says "file not found". The run goes
# by what stands on the disk: the new text whole under its new name, the
# old file gone. It converts, over an existing text file and a new one, on
# a FAT floppy that fsck.fat checks, with nothing else left. Taken at its
# word, the delete cost both texts: the run wrote in place over a file that
# was gone, and then removed QORDEXT.Tnn.
#   dos_freedos_repeated_call.sh LAUNCHER QTWICE.COM
set -eu
# shellcheck source-path=SCRIPTDIR source=dos_lib.sh disable=SC1091 # followed where shellcheck is given it too
. "$(dirname "$0")/dos_lib.sh"
program=$2
for target in OUT.TXT NEW.TXT; do
  on_out_or_new "$program" "$target" "$work/old.txt"
  expect 0 "$work/completed" "$target"
  [ "$(names)" = "::/CONF.BIN ::/$target " ] || fail "$target: the floppy holds $(names)"
  holds "$target" '/PATH=C:\DATA' "$target"
done
echo "dos_freedos_repeated_call: a delete or rename made again goes by what stands on the disk, and converts"
