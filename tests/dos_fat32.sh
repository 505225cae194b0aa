#!/bin/sh
# SPDX-License-Identifier: MIT
# QORDEXT.COM on a FAT32 hard disk, drive F: of FreeDOS, whose root directory
# grows as any folder does (on FAT12 and FAT16 it never grows). The smallest
# FAT32 disk, 512-byte clusters of 16 entries, its root's one cluster full;
# fsck.fat checks it after each run, and every file on it stays whole. The
# longest text takes four clusters: with two or four free, where making the
# temporary file grows the root, the run fails before it writes anything;
# with five free it converts. DOSBox 0.74 mounts no FAT32 disk: there the
# test is skipped.
#   dos_fat32.sh LAUNCHER
set -eu
# mkfs.fat and fsck.fat stand in /usr/sbin, which the PATH of a user who is
# not root may leave out.
PATH=$PATH:/usr/sbin:/sbin
launcher=$1
if [ "${QORDEXT_TEST_DOS:-DOSBox}" != FreeDOS ]; then
  echo "dos_fat32: skipped: DOSBox 0.74 mounts no FAT32 disk"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "dos_fat32: $*" >&2; exit 1; }
export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1

# 80 cylinders of 16 heads and 63 sectors; one partition, type 0C (FAT32),
# from sector 63 to the end (cylinder 79, head 15, sector 63): 80577
# sectors, about 79,000 clusters of one sector, above FAT32's least 65,525.
fs="$work/fs.img" disk="$work/disk.img"
{
  head -c 446 /dev/zero
  printf '\000\001\001\000\014\017\077\117\077\000\000\000\301\072\001\000'
  head -c 48 /dev/zero
  printf '\125\252'
  head -c $((62 * 512)) /dev/zero
} >"$work/mbr"
# shellcheck source=dos_longest.sh disable=SC1091 # followed where shellcheck is given it too
. "$(dirname "$0")/dos_longest.sh"
longest "$work"
printf '\n Output file could not be written!\n' | sed 's/$/\r/' >"$work/no-room"
printf 'the text of an earlier run' >"$work/old"
mkdir "$work/c" "$work/root"
for file in $(seq 13); do printf 'file %s' "$file" >"$work/root/F$file.TXT"; done

free_bytes() { mdir -i "$fs" :: | sed -n 's/^ *\([0-9 ]*\) bytes free$/\1/p' | tr -d ' '; }
dump() {
  rm -rf "$1"
  mkdir "$1"
  mcopy -s -n -i "$fs" '::*' "$1/"
}

# case FREE-BYTES: refused, or converted ("+").
for case in 1024 2048 "2560 +"; do
  # shellcheck disable=SC2086 # one or two words
  set -- $case
  rm -f "$fs"
  mkfs.fat -C -F 32 -s 1 -S 512 -h 63 -g 16/63 "$fs" 40288 >/dev/null
  mcopy -i "$fs" "$work/longest.bin" ::CONF.BIN
  mcopy -i "$fs" "$work/old" ::OUT.TXT
  : >"$work/fill"
  mcopy -i "$fs" "$work/fill" "$work"/root/* ::/
  [ "$(mdir -b -i "$fs" :: | wc -l)" = 16 ] || fail "the root holds $(mdir -b -i "$fs" ::)"
  # FILL takes what is not to be left free, in the entry it has.
  head -c $(($(free_bytes) - $1)) /dev/zero >"$work/fill"
  mcopy -o -i "$fs" "$work/fill" ::FILL
  [ "$(free_bytes)" = "$1" ] || fail "the disk has $(free_bytes) bytes free, not $1"
  dump "$work/before"
  cat "$work/mbr" "$fs" >"$disk"
  status=0
  (cd "$work/c" && QORDEXT_FREEDOS_DISK="$disk" "$launcher" 'F:\CONF.BIN' 'F:\OUT.TXT') \
    >"$work/console" || status=$?
  tail -c +$((63 * 512 + 1)) "$disk" >"$fs"
  fsck.fat -n "$fs" >"$work/fsck" 2>&1 || fail "$1 bytes free: the disk is damaged: $(cat "$work/fsck")"
  if [ $# = 2 ]; then
    [ "$status" = 0 ] || fail "$1 bytes free: status $status, not 0"
    cmp -s "$work/console" "$work/longest.con" || fail "$1 bytes free: console: $(od -c "$work/console" | head)"
    cp "$work/longest.txt" "$work/before/OUT.TXT"
  else
    [ "$status" = 1 ] || fail "$1 bytes free: status $status, not 1"
    cmp -s "$work/console" "$work/no-room" || fail "$1 bytes free: console: $(od -c "$work/console" | head)"
  fi
  dump "$work/after"
  diff -r "$work/before" "$work/after" >"$work/diff" || fail "$1 bytes free: the files changed: $(cat "$work/diff")"
done
echo "dos_fat32: a FAT32 root's growth is counted"
