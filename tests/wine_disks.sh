#!/bin/sh
# SPDX-License-Identifier: MIT
# qordext.exe under Wine on disks that are not the machine's own, each
# mapped as a drive of a Wine prefix of this script's own (the drive's
# mount point as D:, its image as D::, from which Wine reads what the disk
# is):
#   - a FAT disk through fusefat (as a USB stick is): the volume keeps no
#     rights, so none are given, and a text file there is replaced (fusefat
#     fails any call that sets a file's attributes);
#   - a nearly full ntfs-3g disk, a text file with a second link written in
#     place with the longest text: ntfs-3g overwrites the old bytes, then
#     fails for want of room, and the run fails with the whole copy kept
#     beside the file, however few bytes the write reported;
#   - NAME:stream on ntfs-3g with its streams shown as Windows names them: no
#     file beside a stream can take its place, and the run refuses it with
#     nothing made.
# Needs root and FUSE, fusefat, ntfs-3g, mkntfs and mkfs.vfat: 77 (a skip)
# for each disk it cannot make.
#   wine_disks.sh QORDEXT.EXE WINE WINESERVER
set -eu
program=$1
wine=$2
server=$3
skip() { echo "wine_disks: skipped: $*"; exit 77; }
fail() { echo "wine_disks: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || skip "mounting a disk needs root"
[ -e /dev/fuse ] || skip "no FUSE here"

work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= LANG=C.UTF-8
trap '"$server" -k 2>/dev/null || true; umount "$work/fat" 2>/dev/null || true; umount "$work/ntfs" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/fat" "$work/ntfs"
# Twenty full slots: a text of 1619 bytes.
head -c 1600 /dev/zero | tr '\0' x >"$work/conf.bin"
line=$(head -c 80 /dev/zero | tr '\0' x)
{ for _ in $(seq 19); do printf '%s\n' "$line"; done; printf '%s' "$line"; } >"$work/expected.txt"
old=$(head -c 100 /dev/zero | tr '\0' o)
windows() { printf 'Z:%s' "$1" | sed 's|/|\\|g'; }
names() { (cd "$1" && LC_ALL=C ls -A) | sed '/^fill/d'; }

skipped=
fat=no
if command -v fusefat >/dev/null && command -v mkfs.vfat >/dev/null; then
  truncate -s 8M "$work/fat.img"
  mkfs.vfat "$work/fat.img" >/dev/null
  fusefat -o rw+ "$work/fat.img" "$work/fat" >/dev/null 2>&1 && fat=yes
fi
[ "$fat" = yes ] || skipped="$skipped fusefat"
ntfs=no
if command -v ntfs-3g >/dev/null && command -v mkntfs >/dev/null; then
  # 512-byte clusters, so that the disk can be filled to a few of them.
  truncate -s 4M "$work/ntfs.img"
  mkntfs -F -q -f -c 512 "$work/ntfs.img" >/dev/null 2>&1
  ntfs-3g -o streams_interface=windows "$work/ntfs.img" "$work/ntfs" >/dev/null 2>&1 && ntfs=yes
fi
[ "$ntfs" = yes ] || skipped="$skipped ntfs-3g"
[ "$fat$ntfs" != nono ] || skip "no disk could be made:$skipped"

# The prefix, with the drives mapped before its server starts.
"$wine" wineboot >/dev/null 2>&1 || fail "no Wine prefix could be made"
"$server" -k
ln -s "$work/fat" "$WINEPREFIX/dosdevices/d:"
ln -s "$work/fat.img" "$WINEPREFIX/dosdevices/d::"
ln -s "$work/ntfs" "$WINEPREFIX/dosdevices/e:"
ln -s "$work/ntfs.img" "$WINEPREFIX/dosdevices/e::"
"$server" -p

# Converts conf.bin onto $1, a Windows path; sets $status.
run() {
  status=0
  "$wine" "$program" "$(windows "$work/conf.bin")" "$1" >"$work/console.txt" || status=$?
}

if [ "$fat" = yes ]; then
  printf '%s' "$old" >"$work/fat/out.txt"
  run 'D:\out.txt'
  [ "$status" = 0 ] || fail "fusefat: status $status, not 0: $(tr -d '\r' <"$work/console.txt" | tail -1)"
  cmp -s "$work/fat/out.txt" "$work/expected.txt" || fail "fusefat: out.txt holds $(wc -c <"$work/fat/out.txt") bytes"
  [ "$(names "$work/fat")" = out.txt ] || fail "fusefat: the disk holds $(names "$work/fat")"
fi

if [ "$ntfs" = yes ]; then
  # Fills the disk to all but $1 of its 512-byte blocks.
  fill() {
    dd if=/dev/zero of="$work/ntfs/fill" bs=512 2>/dev/null || true
    sync
    pad=0
    while [ "$(stat -f -c %a "$work/ntfs")" -gt "$1" ]; do
      pad=$((pad + 1))
      head -c 512 /dev/zero >"$work/ntfs/fill$pad" 2>/dev/null || break
    done
    tries=0
    while [ "$(stat -f -c %a "$work/ntfs")" -lt "$1" ] && [ "$tries" -lt 500 ]; do
      tries=$((tries + 1))
      truncate -s -512 "$work/ntfs/fill"
      sync
    done
    [ "$(stat -f -c %a "$work/ntfs")" = "$1" ] || skip "the ntfs-3g disk did not keep $1 blocks free"
  }
  # From room for the copy and a little more down to room for the copy
  # alone: each writes part of the text over the old bytes, then fails.
  for room in 7 6 5 4; do
    rm -f "$work/ntfs"/* "$work/ntfs"/.[!.]* 2>/dev/null || true
    printf '%s' "$old" >"$work/ntfs/out.txt"
    ln "$work/ntfs/out.txt" "$work/ntfs/other.txt"
    fill "$room"
    run 'E:\out.txt'
    [ "$status" = 1 ] || fail "ntfs-3g, $room blocks free: status $status, not 1"
    [ "$(names "$work/ntfs" | sed 's/^\.out\.txt\.qordext-[0-9a-f]*$/COPY/' | tr '\n' ' ')" = "COPY other.txt out.txt " ] ||
      fail "ntfs-3g, $room blocks free: the disk holds $(names "$work/ntfs" | tr '\n' ' ')"
    cmp -s "$work/ntfs"/.out.txt.qordext-* "$work/expected.txt" ||
      fail "ntfs-3g, $room blocks free: the copy is not the whole text"
  done

  rm -f "$work/ntfs"/* "$work/ntfs"/.[!.]* 2>/dev/null || true
  for base in absent present; do
    [ "$base" = absent ] || printf '%s' "$old" >"$work/ntfs/out.txt"
    run 'E:\out.txt:stream'
    [ "$status" = 1 ] || fail "ntfs-3g, a stream of a file $base: status $status, not 1"
    printf '\r\n Output file does not exist!\r\n' | cmp -s - "$work/console.txt" ||
      fail "ntfs-3g, a stream of a file $base: the console shows $(od -c "$work/console.txt" | head -3)"
    want=
    [ "$base" = absent ] || want=out.txt
    [ "$(names "$work/ntfs")" = "$want" ] || fail "ntfs-3g, a stream of a file $base: the disk holds $(names "$work/ntfs")"
    [ ! -e "$work/ntfs/out.txt:stream" ] || fail "ntfs-3g, a stream of a file $base: the stream was made"
    [ "$base" = absent ] || [ "$(cat "$work/ntfs/out.txt")" = "$old" ] || fail "ntfs-3g: out.txt changed"
  done
fi
[ -z "$skipped" ] || skip "no disk for$skipped; the others passed"
echo "wine_disks: a FAT disk replaced, a full ntfs-3g disk's copy kept, a stream refused"
