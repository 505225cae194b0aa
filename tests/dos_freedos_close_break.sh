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
# mkfs.fat and fsck.fat stand in /usr/sbin, which the PATH of a user who is
# not root may leave out.
PATH=$PATH:/usr/sbin:/sbin
launcher=$1 program=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "dos_freedos_close_break: $*" >&2; exit 1; }
export MTOOLS_SKIP_CHECK=1

floppy="$work/floppy.img"
printf '/PATH=C:\\DATA' >"$work/conf.bin"
printf 'the text of an earlier run' >"$work/old.txt"
printf '\n/PATH=C:\\DATA' | sed 's/$/\r/' | head -c 15 >"$work/expected"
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
echo "dos_freedos_close_break: a Ctrl+C inside the temporary file's close leaves it closed and removed, the disk clean"
