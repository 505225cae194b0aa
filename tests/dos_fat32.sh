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
# shellcheck source-path=SCRIPTDIR source=dos_lib.sh disable=SC1091 # followed where shellcheck is given it too
. "$(dirname "$0")/dos_lib.sh"
[ "${QORDEXT_TEST_DOS:-DOSBox}" = FreeDOS ] || skip "DOSBox 0.74 mounts no FAT32 disk"
export MTOOLS_NO_VFAT=1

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
longest "$work"
mkdir "$work/root"
for file in $(seq 13); do printf 'file %s' "$file" >"$work/root/F$file.TXT"; done

# case FREE-BYTES: refused, or converted ("+").
for case in 1024 2048 "2560 +"; do
  # shellcheck disable=SC2086 # one or two words
  set -- $case
  rm -f "$fs"
  mkfs.fat -C -F 32 -s 1 -S 512 -h 63 -g 16/63 "$fs" 40288 >/dev/null
  mcopy -i "$fs" "$work/longest.bin" ::CONF.BIN
  mcopy -i "$fs" "$work/old.txt" ::OUT.TXT
  : >"$work/fill"
  mcopy -i "$fs" "$work/fill" "$work"/root/* ::/
  [ "$(mdir -b -i "$fs" :: | wc -l)" = 16 ] || fail "the root holds $(mdir -b -i "$fs" ::)"
  # FILL takes what is not to be left free, in the entry it has.
  leave "$1" "$fs"
  dump "$work/before" "$fs"
  cat "$work/mbr" "$fs" >"$disk"
  launch QORDEXT_FREEDOS_DISK="$disk" 'F:\CONF.BIN' 'F:\OUT.TXT'
  tail -c +$((63 * 512 + 1)) "$disk" >"$fs"
  check_disk "$1 bytes free" "$fs"
  if [ $# = 2 ]; then
    expect 0 "$work/longest.con" "$1 bytes free"
    cp "$work/longest.txt" "$work/before/OUT.TXT"
  else
    expect 1 "$work/no-room" "$1 bytes free"
  fi
  dump "$work/after" "$fs"
  diff -r "$work/before" "$work/after" >"$work/diff" || fail "$1 bytes free: the files changed: $(cat "$work/diff")"
done
echo "dos_fat32: a FAT32 root's growth is counted"
