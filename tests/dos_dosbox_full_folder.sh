#!/bin/sh
# SPDX-License-Identifier: MIT
# QORDEXT.COM in a folder with room for the temporary file but for no other
# entry, on a FAT floppy that fsck.fat checks after each run. DOSBox 0.74
# adds a rename's new entry before it removes the old one, so there it
# refuses to rename QORDEXT.Pnn to QORDEXT.Tnn: the run then removes
# QORDEXT.Pnn and writes the text file in place, as where no file can be
# made beside it. FreeDOS renames in place, and replaces the file. Either
# way the run converts, and leaves nothing else:
#   1. a root with one free entry, over an existing text file;
#   2. a root with two free entries, a new text file;
#   3. a subfolder with one free entry, four clusters free on the disk.
#   dos_dosbox_full_folder.sh LAUNCHER
set -eu
# mkfs.fat and fsck.fat stand in /usr/sbin, which the PATH of a user who is
# not root may leave out.
PATH=$PATH:/usr/sbin:/sbin
launcher=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "dos_dosbox_full_folder: $*" >&2; exit 1; }
export MTOOLS_SKIP_CHECK=1

floppy="$work/floppy.img"
printf '/PATH=C:\\DATA' >"$work/conf.bin"
# Shorter than the new text: DOSBox cuts no file on a disk image, and fails
# a write in place over a longer one.
printf 'old' >"$work/old.txt"
printf '\n/PATH=C:\\DATA\n\n Conversion completed: 1 lines written\n' | sed 's/$/\r/' >"$work/completed"
: >"$work/empty"
mkdir "$work/c" "$work/others"
free_bytes() { mdir -i "$floppy" :: | sed -n 's/^ *\([0-9 ]*\) bytes free$/\1/p' | tr -d ' '; }
# Every file on the floppy, by name and bytes, in $1.
dump() {
  rm -rf "$1"
  mkdir "$1"
  mcopy -s -n -i "$floppy" '::*' "$1/"
}

# case FOLDER TARGET OTHERS: FOLDER "root" or "sub", TARGET OUT.TXT (there
# before) or NEW.TXT, OTHERS the empty files that leave the folder one or
# two entries free.
for case in "root OUT.TXT 221" "root NEW.TXT 220" "sub OUT.TXT 12"; do
  # shellcheck disable=SC2086 # three words
  set -- $case
  label="$1, $2, $3 other files"
  rm -f "$floppy" "$work"/others/*
  mkfs.fat -C "$floppy" 1440 >/dev/null
  mcopy -i "$floppy" "$work/conf.bin" ::CONF.BIN
  for file in $(seq "$3"); do cp "$work/empty" "$work/others/F$file"; done
  folder=::
  if [ "$1" = sub ]; then
    mmd -i "$floppy" ::SUB
    folder=::SUB
  fi
  mcopy -i "$floppy" "$work/old.txt" "$folder/OUT.TXT"
  mcopy -i "$floppy" "$work"/others/* "$folder/"
  if [ "$1" = sub ]; then
    # ".", "..", OUT.TXT and 12 others: one free entry of the folder's one
    # cluster. And four clusters free, the room of the longest text.
    head -c $(($(free_bytes) - 2048)) /dev/zero >"$work/fill"
    mcopy -i "$floppy" "$work/fill" ::FILL
    [ "$(free_bytes)" = 2048 ] || fail "$label: the floppy has $(free_bytes) bytes free, not 2048"
    path="A:\\SUB\\$2"
  else
    [ "$(mdir -b -i "$floppy" :: | wc -l)" = $((2 + $3)) ] || fail "$label: the root holds $(mdir -b -i "$floppy" :: | wc -l) entries"
    path="A:\\$2"
  fi
  dump "$work/before"
  status=0
  (cd "$work/c" && QORDEXT_DOSBOX_FLOPPY="$floppy" "$launcher" 'A:\CONF.BIN' "$path") \
    >"$work/console" || status=$?
  fsck.fat -n "$floppy" >"$work/fsck" 2>&1 || fail "$label: the disk is damaged: $(cat "$work/fsck")"
  [ "$status" = 0 ] || fail "$label: status $status, not 0"
  cmp -s "$work/console" "$work/completed" || fail "$label: console: $(od -c "$work/console" | head)"
  folder_path=""
  [ "$1" = root ] || folder_path=SUB/
  printf '/PATH=C:\\DATA' >"$work/before/$folder_path$2"
  dump "$work/after"
  diff -r "$work/before" "$work/after" >"$work/diff" || fail "$label: the files changed: $(cat "$work/diff")"
done
echo "dos_dosbox_full_folder: a folder with no entry for a rename is written in place, and converts"
