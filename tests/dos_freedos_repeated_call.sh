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
# mkfs.fat and fsck.fat stand in /usr/sbin, which the PATH of a user who is
# not root may leave out.
PATH=$PATH:/usr/sbin:/sbin
launcher=$1 program=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "dos_freedos_repeated_call: $*" >&2; exit 1; }
export MTOOLS_SKIP_CHECK=1

floppy="$work/floppy.img"
printf '/PATH=C:\\DATA' >"$work/conf.bin"
printf 'the text of an earlier run' >"$work/old.txt"
printf '\n/PATH=C:\\DATA\n\n Conversion completed: 1 lines written\n' | sed 's/$/\r/' >"$work/completed"
mkdir "$work/c"
for target in OUT.TXT NEW.TXT; do
  rm -f "$floppy"
  mkfs.fat -C "$floppy" 1440 >/dev/null
  mcopy -i "$floppy" "$work/conf.bin" ::CONF.BIN
  [ "$target" = NEW.TXT ] || mcopy -i "$floppy" "$work/old.txt" ::OUT.TXT
  status=0
  (cd "$work/c" && QORDEXT_DOSBOX_FLOPPY="$floppy" QORDEXT_DOSBOX_PROGRAM="$program" "$launcher" \
    'A:\CONF.BIN' "A:\\$target") >"$work/console" || status=$?
  fsck.fat -n "$floppy" >"$work/fsck" 2>&1 || fail "$target: the disk is damaged: $(cat "$work/fsck")"
  [ "$status" = 0 ] || fail "$target: status $status, not 0"
  cmp -s "$work/console" "$work/completed" || fail "$target: the console shows $(od -c "$work/console")"
  names=$(mdir -b -i "$floppy" :: | sort | tr '\n' ' ')
  [ "$names" = "::/CONF.BIN ::/$target " ] || fail "$target: the floppy holds $names"
  [ "$(mtype -i "$floppy" "::$target")" = '/PATH=C:\DATA' ] || fail "$target holds $(mtype -i "$floppy" "::$target")"
done
echo "dos_freedos_repeated_call: a delete or rename made again goes by what stands on the disk, and converts"
