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
# mkfs.fat and fsck.fat stand in /usr/sbin, which the PATH of a user who is
# not root may leave out.
PATH=$PATH:/usr/sbin:/sbin
launcher=$1 program=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "dos_dosboxx_rename_lost: $*" >&2; exit 1; }
export MTOOLS_SKIP_CHECK=1

floppy="$work/floppy.img"
printf '/PATH=C:\\DATA' >"$work/conf.bin"
printf 'the text of an earlier run' >"$work/old.txt"
printf '\n/PATH=C:\\DATA\n Output file could not be written!\n' | sed 's/$/\r/' >"$work/expected"
mkdir "$work/c"
for target in OUT.TXT NEW.TXT; do
  rm -f "$floppy"
  mkfs.fat -C "$floppy" 1440 >/dev/null
  mcopy -i "$floppy" "$work/conf.bin" ::CONF.BIN
  mcopy -i "$floppy" "$work/old.txt" ::OUT.TXT
  status=0
  (cd "$work/c" && QORDEXT_DOSBOX_FLOPPY="$floppy" QORDEXT_DOSBOX_PROGRAM="$program" "$launcher" \
    'A:\CONF.BIN' "A:\\$target") >"$work/console" || status=$?
  fsck.fat -n "$floppy" >"$work/fsck" 2>&1 || fail "$target: the disk is damaged: $(cat "$work/fsck")"
  [ "$status" = 1 ] || fail "$target: status $status, not 1"
  cmp -s "$work/console" "$work/expected" || fail "$target: the console shows $(od -c "$work/console")"
  names=$(mdir -b -i "$floppy" :: | sort | tr '\n' ' ')
  [ "$names" = "::/CONF.BIN ::/OUT.TXT " ] || fail "$target: the floppy holds $names"
  [ "$(mtype -i "$floppy" ::OUT.TXT)" = "the text of an earlier run" ] || fail "$target: OUT.TXT changed"
done
echo "dos_dosboxx_rename_lost: a rename that keeps no file fails the run before the old text file is deleted"
