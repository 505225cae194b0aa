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
# mkfs.fat and fsck.fat stand in /usr/sbin, which the PATH of a user who is
# not root may leave out.
PATH=$PATH:/usr/sbin:/sbin
launcher=$1 name_break=$2 held_break=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "dos_freedos_held_commit: $*" >&2; exit 1; }
export MTOOLS_SKIP_CHECK=1

floppy="$work/floppy.img"
printf '/PATH=C:\\DATA' >"$work/conf.bin"
old='the text of an earlier run'
printf '%s' "$old" >"$work/old.txt"
printf '\n/PATH=C:\\DATA' | sed 's/$/\r/' | head -c 15 >"$work/expected"
mkdir "$work/c"
for program in "$name_break" "$held_break"; do
  for target in OUT.TXT NEW.TXT; do
    label="$(basename "$program"), $target"
    rm -f "$floppy"
    mkfs.fat -C "$floppy" 1440 >/dev/null
    mcopy -i "$floppy" "$work/conf.bin" ::CONF.BIN
    mcopy -i "$floppy" "$work/old.txt" ::OUT.TXT
    status=0
    (cd "$work/c" && QORDEXT_DOSBOX_FLOPPY="$floppy" QORDEXT_DOSBOX_PROGRAM="$program" "$launcher" \
      'A:\CONF.BIN' "A:\\$target") >"$work/console" || status=$?
    fsck.fat -n "$floppy" >"$work/fsck" 2>&1 || fail "$label: the disk is damaged: $(cat "$work/fsck")"
    [ "$status" = 1 ] || fail "$label: status $status, not 1"
    cmp -s "$work/console" "$work/expected" || fail "$label: the console shows $(od -c "$work/console")"
    names=$(mdir -b -i "$floppy" :: | sort | tr '\n' ' ')
    if [ "$program" = "$name_break" ]; then
      [ "$names" = "::/CONF.BIN ::/OUT.TXT " ] || fail "$label: the floppy holds $names"
      [ "$(mtype -i "$floppy" ::OUT.TXT)" = "$old" ] || fail "$label: OUT.TXT changed"
    else
      expected="::/CONF.BIN ::/$target "
      [ "$target" = OUT.TXT ] || expected="::/CONF.BIN ::/NEW.TXT ::/OUT.TXT "
      [ "$names" = "$expected" ] || fail "$label: the floppy holds $names"
      [ "$(mtype -i "$floppy" "::$target")" = '/PATH=C:\DATA' ] || fail "$label: $target holds $(mtype -i "$floppy" "::$target")"
    fi
  done
done
echo "dos_freedos_held_commit: a Ctrl+C at a rename ends the run with status 1 and the disk as after a failure"
