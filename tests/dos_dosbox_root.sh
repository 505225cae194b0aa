#!/bin/sh
# SPDX-License-Identifier: MIT
# QORDEXT.COM given a root as the text file: A:, A:\, and .. from A:\SUB.
# A root is no file: "Output file does not exist!", status 1, and nothing
# made. DOSBox 0.74's create, asked for a root, adds an entry of no name to
# it, whichever program asks (fsck.fat: "Bad short file name"): the run
# refuses a root before it creates anything. On a FAT floppy that fsck.fat
# checks after each run.
#   dos_dosbox_root.sh LAUNCHER
set -eu
# mkfs.fat and fsck.fat stand in /usr/sbin, which the PATH of a user who is
# not root may leave out.
PATH=$PATH:/usr/sbin:/sbin
launcher=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "dos_dosbox_root: $*" >&2; exit 1; }
export MTOOLS_SKIP_CHECK=1

floppy="$work/floppy.img"
printf '/PATH=C:\\DATA' >"$work/conf.bin"
printf '\n Output file does not exist!\n' | sed 's/$/\r/' >"$work/not-created"
mkdir "$work/c"
mkfs.fat -C "$floppy" 1440 >/dev/null
mcopy -i "$floppy" "$work/conf.bin" ::CONF.BIN
mmd -i "$floppy" ::SUB
names() { mdir -/ -b -i "$floppy" :: | sort | tr '\n' ' '; }
before=$(names)
# case FOLDER TARGET: TARGET, with FOLDER current.
for case in 'C: A:' "C: A:\\" 'A:\SUB ..'; do
  # shellcheck disable=SC2086 # two words
  set -- $case
  status=0
  (cd "$work/c" && QORDEXT_DOSBOX_FLOPPY="$floppy" QORDEXT_DOSBOX_FOLDER="$1" "$launcher" \
    'A:\CONF.BIN' "$2") >"$work/console" || status=$?
  fsck.fat -n "$floppy" >"$work/fsck" 2>&1 || fail "$2 from $1: the disk is damaged: $(cat "$work/fsck")"
  [ "$status" = 1 ] || fail "$2 from $1: status $status, not 1"
  cmp -s "$work/console" "$work/not-created" || fail "$2 from $1: console: $(od -c "$work/console" | head)"
  [ "$(names)" = "$before" ] || fail "$2 from $1: the floppy holds $(names)"
done
echo "dos_dosbox_root: a root is refused as the text file, and nothing is made"
