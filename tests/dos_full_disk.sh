#!/bin/sh
# SPDX-License-Identifier: MIT
# QORDEXT.COM replacing a text file on a nearly full floppy disk: the write of the new
# text fails, the run says so with status 1, the old text file keeps its
# bytes and no temporary file is left on the disk. Once more with a folder
# named QORDEXT.T00 beside it, which the temporary file's name skips: it is
# no reason to write the text file in place.
#   dos_full_disk.sh LAUNCHER
set -eu
launcher=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "dos_full_disk: $*" >&2; exit 1; }

floppy="$work/floppy.img"
export MTOOLS_SKIP_CHECK=1
old="the text of an earlier run"
printf '%s' "$old" >"$work/old.txt"
# Twenty full slots: a text of 1619 bytes, four clusters of the floppy.
head -c 1600 /dev/zero | tr '\0' x >"$work/conf.bin"
line=$(head -c 80 /dev/zero | tr '\0' x)
# The lines echoed, then the failure, each line ended by CR LF.
{ for slot in $(seq 20); do printf '\n%s' "$line"; done; printf '\n Output file could not be written!\n'; } |
  sed 's/$/\r/' >"$work/expected"

for folder in "" QORDEXT.T00; do
  rm -f "$floppy" "$work/fill"
  rm -rf "$work/c"
  mkfs.fat -C "$floppy" 1440 >/dev/null
  mcopy -i "$floppy" "$work/conf.bin" ::CONF.BIN
  mcopy -i "$floppy" "$work/old.txt" ::OUT.TXT
  [ -z "$folder" ] || mmd -i "$floppy" "::$folder"
  # Leave two clusters free, 1024 bytes, where the new text needs four: its
  # write runs out of space halfway. (A disk with no free cluster at all is no
  # test: DOSBox 0.74 then writes the file over the root directory.)
  free=$(mdir -i "$floppy" :: | sed -n 's/^ *\([0-9 ]*\) bytes free$/\1/p' | tr -d ' ')
  [ -n "$free" ] && [ "$free" -gt 1024 ] || fail "cannot read the free space of the floppy"
  head -c $((free - 1024)) /dev/zero >"$work/fill"
  mcopy -i "$floppy" "$work/fill" ::FILL
  free=$(mdir -i "$floppy" :: | sed -n 's/^ *\([0-9 ]*\) bytes free$/\1/p' | tr -d ' ')
  [ "$free" = 1024 ] || fail "the floppy has $free bytes free, not 1024"

  mkdir "$work/c"
  status=0
  (cd "$work/c" && QORDEXT_DOSBOX_FLOPPY="$floppy" "$launcher" 'A:\CONF.BIN' 'A:\OUT.TXT') \
    >"$work/console" || status=$?
  [ "$status" = 1 ] || fail "${folder:-no folder}: status $status, not 1"
  cmp -s "$work/console" "$work/expected" || fail "console: $(od -c "$work/console" | head -20)"

  mcopy -n -i "$floppy" ::OUT.TXT "$work/after.txt"
  cmp -s "$work/after.txt" "$work/old.txt" ||
    fail "${folder:-no folder}: OUT.TXT holds: $(head -c 100 "$work/after.txt")"
  mcopy -n -i "$floppy" ::CONF.BIN "$work/conf.after"
  cmp -s "$work/conf.after" "$work/conf.bin" || fail "CONF.BIN changed"
  names=$(mdir -b -i "$floppy" :: | sort | tr '\n' ' ')
  [ "$names" = "::/CONF.BIN ::/FILL ::/OUT.TXT ${folder:+::/$folder/ }" ] ||
    fail "the floppy holds $names"
  fsck.fat -n "$floppy" >/dev/null || fail "the floppy's file system is damaged"
done
echo "dos_full_disk: the old text file survived a full disk, with and without QORDEXT.T00"
