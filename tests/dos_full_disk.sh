#!/bin/sh
# SPDX-License-Identifier: MIT
# QORDEXT.COM replacing a text file on a floppy disk without the room for the
# new text: the run says so with status 1 before it writes anything, the old
# text file keeps its bytes, no temporary file is left, and the file system
# is clean. With two clusters free where the text needs four; once more with
# a folder named QORDEXT.T00 beside it, which is no reason to write the text
# file in place; and with no cluster free and 200 other files, whose entries
# stay whole.
#   dos_full_disk.sh LAUNCHER
set -eu
# mkfs.fat and fsck.fat stand in /usr/sbin, which the PATH of a user who is
# not root may leave out.
PATH=$PATH:/usr/sbin:/sbin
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
# The failure alone, before anything is echoed: the room is looked for first.
printf '\n Output file could not be written!\n' | sed 's/$/\r/' >"$work/expected"
printf 'another file' >"$work/other"

# case FREE-BYTES FOLDER OTHER-FILES
for case in "1024 - 0" "1024 QORDEXT.T00 0" "0 - 200"; do
  # shellcheck disable=SC2086 # three words
  set -- $case
  left=$1 folder=$2 others=$3
  [ "$folder" != - ] || folder=""
  label="$left bytes free${folder:+, a folder $folder}, $others other files"
  rm -f "$floppy" "$work/fill"
  rm -rf "$work/c"
  mkfs.fat -C "$floppy" 1440 >/dev/null
  mcopy -i "$floppy" "$work/conf.bin" ::CONF.BIN
  mcopy -i "$floppy" "$work/old.txt" ::OUT.TXT
  [ -z "$folder" ] || mmd -i "$floppy" "::$folder"
  expected_names="::/CONF.BIN ::/FILL ::/OUT.TXT ${folder:+::/$folder/ }"
  for other in $(seq "$others"); do
    mcopy -i "$floppy" "$work/other" "::F$other.TXT"
    expected_names="$expected_names::/F$other.TXT "
  done
  expected_names=$(echo "$expected_names" | tr ' ' '\n' | sed '/^$/d' | sort | tr '\n' ' ')
  # Leave LEFT bytes free: two clusters where the new text needs four, or
  # none at all, where DOSBox 0.74 would write the text over the root
  # directory and say it succeeded.
  free=$(mdir -i "$floppy" :: | sed -n 's/^ *\([0-9 ]*\) bytes free$/\1/p' | tr -d ' ')
  if [ -z "$free" ] || [ "$free" -le "$left" ]; then fail "cannot read the free space of the floppy"; fi
  head -c $((free - left)) /dev/zero >"$work/fill"
  mcopy -i "$floppy" "$work/fill" ::FILL
  free=$(mdir -i "$floppy" :: | sed -n 's/^ *\([0-9 ]*\) bytes free$/\1/p' | tr -d ' ')
  [ "${free:-0}" = "$left" ] || fail "the floppy has $free bytes free, not $left"

  mkdir "$work/c"
  status=0
  (cd "$work/c" && QORDEXT_DOSBOX_FLOPPY="$floppy" "$launcher" 'A:\CONF.BIN' 'A:\OUT.TXT') \
    >"$work/console" || status=$?
  [ "$status" = 1 ] || fail "$label: status $status, not 1"
  cmp -s "$work/console" "$work/expected" || fail "$label: console: $(od -c "$work/console" | head -20)"

  mcopy -n -i "$floppy" ::OUT.TXT "$work/after.txt"
  cmp -s "$work/after.txt" "$work/old.txt" ||
    fail "$label: OUT.TXT holds: $(head -c 100 "$work/after.txt")"
  mcopy -n -i "$floppy" ::CONF.BIN "$work/conf.after"
  cmp -s "$work/conf.after" "$work/conf.bin" || fail "$label: CONF.BIN changed"
  for other in $(seq "$others"); do
    mcopy -n -i "$floppy" "::F$other.TXT" "$work/other.after"
    cmp -s "$work/other.after" "$work/other" || fail "$label: F$other.TXT changed"
  done
  names=$(mdir -b -i "$floppy" :: | sort | tr '\n' ' ')
  [ "$names" = "$expected_names" ] || fail "$label: the floppy holds $names"
  fsck.fat -n "$floppy" >"$work/fsck" 2>&1 || fail "$label: the file system is damaged: $(cat "$work/fsck")"
done
echo "dos_full_disk: the old text file and every other entry survived a full disk"
