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
# mkfs.fat and fsck.fat stand in /usr/sbin, which the PATH of a user who is
# not root may leave out.
PATH=$PATH:/usr/sbin:/sbin
launcher=$1 program=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "dos_break: $*" >&2; exit 1; }

for target in OLD.TXT NEW.TXT; do
  rm -rf "$work/c"
  mkdir "$work/c"
  printf '/PATH=C:\\DATA' >"$work/c/CONF.BIN"
  printf 'the text of an earlier run' >"$work/c/OLD.TXT"
  status=0
  (cd "$work/c" && QORDEXT_DOSBOX_PROGRAM="$program" "$launcher" CONF.BIN $target) \
    >"$work/console" || status=$?
  [ "$status" = 1 ] || fail "$target: status $status, not 1"
  printf '\n/PATH=C:\\DATA' | sed 's/$/\r/' | head -c 15 >"$work/expected"
  cmp -s "$work/console" "$work/expected" || fail "$target: the console shows $(od -c "$work/console")"
  [ "$(cd "$work/c" && echo *)" = "CONF.BIN OLD.TXT" ] || fail "$target: the folder holds $(cd "$work/c" && echo *)"
  [ "$(cat "$work/c/OLD.TXT")" = "the text of an earlier run" ] || fail "$target: OLD.TXT changed"
done
export MTOOLS_SKIP_CHECK=1
floppy="$work/floppy.img"
mkfs.fat -C "$floppy" 1440 >/dev/null
printf '/PATH=C:\\DATA' >"$work/CONF.BIN"
head -c 1587 /dev/zero >>"$work/CONF.BIN"
printf 'the text of an earlier run, longer than the new one' >"$work/OUT.TXT"
mkdir "$work/root"
# 224 entries: CONF.BIN, OUT.TXT and 222 others.
for file in $(seq 222); do : >"$work/root/F$file"; done
mcopy -i "$floppy" "$work/CONF.BIN" "$work/OUT.TXT" "$work"/root/* ::/
[ "$(mdir -b -i "$floppy" :: | wc -l)" = 224 ] || fail "the root directory is not full"
rm -rf "$work/c"
mkdir "$work/c"
status=0
(cd "$work/c" && QORDEXT_DOSBOX_FLOPPY="$floppy" QORDEXT_DOSBOX_PROGRAM="$program" "$launcher" \
  'A:\CONF.BIN' 'A:\OUT.TXT') >"$work/console" || status=$?
[ "$status" = 1 ] || fail "in place: status $status, not 1"
mcopy -n -i "$floppy" ::OUT.TXT "$work/after"
printf '\n/PATH=C:\\DATA' | sed 's/$/\r/' | head -c 15 >"$work/expected"
cmp -s "$work/console" "$work/expected" || fail "in place: the console shows $(od -c "$work/console")"
want='/PATH=C:\DATA'
[ "${QORDEXT_TEST_DOS:-DOSBox}" = FreeDOS ] || want='the text of an earlier run, longer than the new one'
[ "$(cat "$work/after")" = "$want" ] || fail "in place: OUT.TXT holds $(cat "$work/after")"
[ "$(mdir -b -i "$floppy" :: | wc -l)" = 224 ] || fail "in place: the root holds $(mdir -b -i "$floppy" ::)"
fsck.fat -n "$floppy" >"$work/fsck" 2>&1 || fail "in place: the disk is damaged: $(cat "$work/fsck")"
echo "dos_break: a critical error fails the call, Ctrl+C leaves every file as it was, and waits for a write in place to end"
