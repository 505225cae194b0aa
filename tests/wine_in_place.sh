#!/bin/sh
# SPDX-License-Identifier: MIT
# qordext.exe under Wine writing a text file in place: a target with a
# second hard link, and one that another program holds open without sharing
# its deletion, on a 1 KiB-block ext4 disk. With the disk full the run fails
# and the old text stays whole, with nothing beside it; with room for the
# whole copy but not for the target to grow (Wine reserves no room) it fails
# as well, and the copy stays, whole: a write that fails may have changed
# bytes (ext4 changes none, ntfs-3g some), however few it reports; with room
# the new text goes in whole, and nothing is left beside it. Needs root, to
# mount the disk: 77 (a skip) where it cannot.
#   wine_in_place.sh QORDEXT.EXE HOLD_OPEN.EXE WINE-COMMAND...
set -eu
program=$1
hold=$2
shift 2
skip() { echo "wine_in_place: skipped: $*"; exit 77; }
fail() { echo "wine_in_place: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || skip "mounting a disk needs root"
command -v mkfs.ext4 >/dev/null || skip "mkfs.ext4 is not installed"

work=$(mktemp -d)
disk=$work/disk
trap 'exec 3>&- 2>/dev/null; umount "$disk" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$disk"
truncate -s 2M "$work/disk.img"
mkfs.ext4 -q -b 1024 -I 128 -m 0 -O ^has_journal "$work/disk.img" >/dev/null 2>&1
mount -o loop "$work/disk.img" "$disk" 2>/dev/null || skip "no loop device can be mounted here"
rm -rf "$disk/lost+found"
windows() { printf 'Z:%s' "$1" | sed 's|/|\\|g'; }

# Twenty full slots: a text of 1619 bytes, two blocks, over an old one of one.
head -c 1600 /dev/zero | tr '\0' x >"$work/conf.bin"
line=$(head -c 80 /dev/zero | tr '\0' x)
{ for _ in $(seq 19); do printf '%s\n' "$line"; done; printf '%s' "$line"; } >"$work/expected.txt"
old="the text file of an earlier run"

# Fills the disk to its last block, or to all but $1 blocks, or frees it
# again. The fill's own extent blocks leave a block or two over, taken by
# files of one block each.
blocks() { stat -f -c %a "$disk"; }
fill() {
  want=${1:-0}
  dd if=/dev/zero of="$disk/fill" bs=1k 2>/dev/null || true
  sync
  pad=0
  while [ "$(blocks)" -gt "$want" ]; do
    pad=$((pad + 1))
    head -c 1024 /dev/zero >"$disk/fill$pad" 2>/dev/null || break
    sync
  done
  while [ "$(blocks)" -lt "$want" ]; do
    truncate -s -1024 "$disk/fill"
    sync
  done
  [ "$(blocks)" = "$want" ] || skip "the disk did not keep $want blocks free"
}
free() { rm -f "$disk"/fill*; sync; }

# Converts onto out.txt, held open by another program while it runs if $1 is
# "held"; sets $status.
convert() {
  how=$1
  shift
  if [ "$how" = held ]; then
    rm -f "$work/hold.in" "$work/hold.out"
    mkfifo "$work/hold.in"
    "$@" "$hold" "$(windows "$disk/out.txt")" <"$work/hold.in" >"$work/hold.out" &
    exec 3>"$work/hold.in"
    tries=0
    until grep -q held "$work/hold.out" 2>/dev/null; do
      tries=$((tries + 1))
      [ "$tries" -lt 100 ] || fail "the file was not held"
      sleep 0.1
    done
  fi
  status=0
  "$@" "$program" "$(windows "$work/conf.bin")" "$(windows "$disk/out.txt")" >"$work/console.txt" ||
    status=$?
  if [ -e "$work/hold.in" ]; then
    exec 3>&-
    wait
    rm -f "$work/hold.in" "$work/hold.out"
  fi
}

for how in linked held; do
  rm -f "$disk"/* "$disk"/.[!.]* 2>/dev/null || true
  printf '%s' "$old" >"$disk/out.txt"
  files="out.txt"
  if [ "$how" = linked ]; then
    ln "$disk/out.txt" "$disk/other.txt"
    files="other.txt out.txt"
  fi
  for room in none copy enough; do
    case $room in
      none) fill ;;
      copy) free; fill 2 ;;  # the text's two blocks, and no third for the target's
      enough) free ;;
    esac
    convert "$how" "$@"
    left=$(cd "$disk" && find . -mindepth 1 -maxdepth 1 ! -name 'fill*' | sed 's|^\./||' |
      sed 's/^\.out\.txt\.qordext-[0-9a-f]*$/COPY/' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
    want=$files
    [ "$room" != copy ] || want="COPY $files"
    [ "$left" = "$want" ] || fail "$how, $room room: the disk holds $left"
    if [ "$room" = copy ]; then
      cmp -s "$disk"/.out.txt.qordext-* "$work/expected.txt" || fail "$how, copy room: the copy is not the whole text"
      rm "$disk"/.out.txt.qordext-*
    fi
    if [ "$room" != enough ]; then
      [ "$status" = 1 ] || fail "$how, $room room: status $status, not 1"
      [ "$(cat "$disk/out.txt")" = "$old" ] || fail "$how, $room room: the old text is lost: $(od -c "$disk/out.txt" | head -3)"
    else
      [ "$status" = 0 ] || fail "$how, with room: status $status, not 0"
      cmp -s "$disk/out.txt" "$work/expected.txt" || fail "$how, with room: out.txt holds $(wc -c <"$disk/out.txt") bytes"
    fi
    [ "$how" = held ] || cmp -s "$disk/out.txt" "$disk/other.txt" || fail "$how: the two names differ"
  done
done
echo "wine_in_place: a file written in place keeps its old text on a full disk, and takes the new one whole"
