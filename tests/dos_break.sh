#!/bin/sh
# SPDX-License-Identifier: MIT
# QBREAK.COM, QORDEXT.COM linked with an fsync that raises a critical error
# and then a Ctrl+C itself the first time it commits a file other than the
# console: once the new text is written, before it is put in place, which
# DOSBox cannot make happen. The critical error is answered "Fail" (else the
# run ends with status 99); the Ctrl+C ends the run with status 1, the old
# text file as it was, a new one not made, and no temporary file left.
# Once more on a floppy whose root directory has no free entry, so that the
# text file is written in place: the Ctrl+C comes as the written text is
# committed, waits until the file is whole, and then ends the run with
# status 1. FreeDOS holds the new text, cut to its length; DOSBox cuts no
# file on a disk image (a write of no bytes does nothing there), and holds
# the old text, whose first bytes went back over the new ones.
#   dos_break.sh LAUNCHER QBREAK.COM
set -eu
# shellcheck source-path=SCRIPTDIR source=dos_lib.sh disable=SC1091 # followed where shellcheck is given it too
. "$(dirname "$0")/dos_lib.sh"
program=$2
for target in OLD.TXT NEW.TXT; do
  rm -rf "$work/c"
  mkdir "$work/c"
  cp "$work/conf.bin" "$work/c/CONF.BIN"
  cp "$work/old.txt" "$work/c/OLD.TXT"
  launch QORDEXT_DOSBOX_PROGRAM="$program" CONF.BIN $target
  expect 1 "$work/broken" "$target"
  [ "$(cd "$work/c" && echo *)" = "CONF.BIN OLD.TXT" ] || fail "$target: the folder holds $(cd "$work/c" && echo *)"
  [ "$(cat "$work/c/OLD.TXT")" = "$old" ] || fail "$target: OLD.TXT changed"
done
new_floppy
head -c 1587 /dev/zero >>"$work/conf.bin"
printf 'the text of an earlier run, longer than the new one' >"$work/OUT.TXT"
put "$work/conf.bin" ::CONF.BIN
put "$work/OUT.TXT" ::OUT.TXT
# 224 entries: CONF.BIN, OUT.TXT and 222 others.
empty_files 222 ::
[ "$(mdir -b -i "$floppy" :: | wc -l)" = 224 ] || fail "the root directory is not full"
rm -rf "$work/c"
mkdir "$work/c"
launch QORDEXT_DOSBOX_PROGRAM="$program" 'A:\CONF.BIN' 'A:\OUT.TXT'
expect 1 "$work/broken" "in place"
want='/PATH=C:\DATA'
[ "${QORDEXT_TEST_DOS:-DOSBox}" = FreeDOS ] || want='the text of an earlier run, longer than the new one'
holds OUT.TXT "$want" "in place"
[ "$(mdir -b -i "$floppy" :: | wc -l)" = 224 ] || fail "in place: the root holds $(mdir -b -i "$floppy" ::)"
check_disk "in place"
echo "dos_break: a critical error fails the call, Ctrl+C leaves every file as it was, and waits for a write in place to end"
