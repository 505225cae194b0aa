#!/bin/sh
# SPDX-License-Identifier: MIT
# QNOERASE.COM, QORDEXT.COM linked with a delete that is always refused, as a
# NetWare drive refuses it to a user without the right to erase. The old
# text file cannot be deleted to make way for QORDEXT.T00, so it is written
# in place behind that copy, and then the copy cannot be removed: the run
# says "Output file could not be written!", status 1, never "Conversion
# completed" with a file of its own beside the text. The text file holds the
# new text, over an old one and as a new file, and QORDEXT.T00 the same
# text; nothing else is left, and the disk is clean.
#   dos_delete_refused.sh LAUNCHER QNOERASE.COM
set -eu
# shellcheck source-path=SCRIPTDIR source=dos_lib.sh disable=SC1091 # followed where shellcheck is given it too
. "$(dirname "$0")/dos_lib.sh"
program=$2
# An old text shorter than the new one: written over, it needs no cut.
printf 'old' >"$work/short.txt"
for target in OUT.TXT NEW.TXT; do
  on_out_or_new "$program" "$target" "$work/short.txt"
  expect 1 "$work/failed" "$target"
  [ "$(names)" = "::/CONF.BIN ::/$target ::/QORDEXT.T00 " ] || fail "$target: the floppy holds $(names)"
  holds "$target" '/PATH=C:\DATA' "$target"
  holds QORDEXT.T00 '/PATH=C:\DATA' "$target"
done
echo "dos_delete_refused: a copy that cannot be removed fails the run, and stays whole beside the text"
