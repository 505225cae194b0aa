#!/bin/sh
# SPDX-License-Identifier: MIT
# QORDEXT.COM and the folders on the text file's path, on a FAT12 floppy
# (512-byte clusters, 16 entries each) that fsck.fat checks after each run:
#   1. a subfolder whose one cluster of entries is full, with one cluster
#      free: making the temporary file, or a new target, would take that
#      cluster for the folder. The run fails before it writes anything and
#      every file stays as it was; with three clusters free it converts.
#   2. on a full disk, a target in a missing folder, and one in a "folder"
#      that is a file: "Output file does not exist!", not a full disk.
#   3. a path through a file, A:\DATA.DB\OUT.TXT, which DOSBox reads as
#      A:\DATA.DB: "Output file does not exist!", and DATA.DB keeps its bytes.
#   4. a root directory with no free entry, where no temporary file can be
#      made: the text file is written in place, never emptied first. Over a
#      shorter old text it converts; over a longer one FreeDOS cuts the file
#      to the text's length, while DOSBox, which cuts no file on a disk
#      image, keeps the old text's end and the run says "Output file could
#      not be written!".
#   dos_folders.sh LAUNCHER
set -eu
launcher=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "dos_folders: $*" >&2; exit 1; }
export MTOOLS_SKIP_CHECK=1

floppy="$work/floppy.img"
# One text, one cluster.
printf '/PATH=C:\\DATA' >"$work/conf.bin"
head -c 1587 /dev/zero >>"$work/conf.bin"
printf '/PATH=C:\\DATA' >"$work/text"
old="the text of an earlier run"
printf '%s' "$old" >"$work/old.txt"
printf '\n Output file could not be written!\n' | sed 's/$/\r/' >"$work/no-room"
printf '\n Output file does not exist!\n' | sed 's/$/\r/' >"$work/not-created"
{ printf '\n/PATH=C:\\DATA\n\n Conversion completed: 1 lines written\n'; } | sed 's/$/\r/' >"$work/completed"
mkdir "$work/c"

# run TARGET STATUS CONSOLE: converts A:\CONF.BIN to TARGET, which must end
# with STATUS and show the console in the file CONSOLE, on a clean disk.
run() {
  status=0
  (cd "$work/c" && QORDEXT_DOSBOX_FLOPPY="$floppy" "$launcher" 'A:\CONF.BIN' "$1") \
    >"$work/console" || status=$?
  [ "$status" = "$2" ] || fail "$1: status $status, not $2"
  cmp -s "$work/console" "$3" || fail "$1: console: $(od -c "$work/console" | head)"
  fsck.fat -n "$floppy" >"$work/fsck" 2>&1 || fail "$1: the disk is damaged: $(cat "$work/fsck")"
}
names() { mdir -/ -b -i "$floppy" :: | sort | tr '\n' ' '; }
free_bytes() { mdir -i "$floppy" :: | sed -n 's/^ *\([0-9 ]*\) bytes free$/\1/p' | tr -d ' '; }
# Leaves exactly $1 bytes free, with a file FILL.
leave() {
  mdel -i "$floppy" ::FILL 2>/dev/null || true
  head -c $(($(free_bytes) - $1)) /dev/zero >"$work/fill"
  mcopy -i "$floppy" "$work/fill" ::FILL
  [ "$(free_bytes)" = "$1" ] || fail "the floppy has $(free_bytes) bytes free, not $1"
}

# 1. SUB holds ".", ".." and 14 files: its one cluster is full.
mkfs.fat -C "$floppy" 1440 >/dev/null
mcopy -i "$floppy" "$work/conf.bin" ::CONF.BIN
mmd -i "$floppy" ::SUB
mcopy -i "$floppy" "$work/old.txt" ::SUB/OUT.TXT
for file in $(seq 13); do mcopy -i "$floppy" "$work/old.txt" "::SUB/F$file.TXT"; done
leave 512
before=$(names)
for target in 'A:\SUB\OUT.TXT' 'A:\SUB\NEW.TXT'; do
  leave 512
  run "$target" 1 "$work/no-room"
  [ "$(names)" = "$before" ] || fail "$target, one cluster free: the floppy holds $(names)"
  mcopy -n -i "$floppy" ::SUB/OUT.TXT "$work/after"
  cmp -s "$work/after" "$work/old.txt" || fail "$target, one cluster free: OUT.TXT holds $(cat "$work/after")"
done
leave 1536
run 'A:\SUB\OUT.TXT' 0 "$work/completed"
mcopy -n -i "$floppy" ::SUB/OUT.TXT "$work/after"
cmp -s "$work/after" "$work/text" || fail "three clusters free: OUT.TXT holds $(cat "$work/after")"
[ "$(names)" = "$before" ] || fail "three clusters free: the floppy holds $(names)"

# 2. A full disk, and names that cannot be made.
rm -f "$floppy"
mkfs.fat -C "$floppy" 1440 >/dev/null
mcopy -i "$floppy" "$work/conf.bin" ::CONF.BIN
leave 0
before=$(names)
for target in 'A:\NOSUCH\OUT.TXT' 'A:\FILL\X.TXT'; do
  run "$target" 1 "$work/not-created"
  [ "$(names)" = "$before" ] || fail "$target: the floppy holds $(names)"
done

# 3. A path through a file, with room on the disk.
rm -f "$floppy"
mkfs.fat -C "$floppy" 1440 >/dev/null
mcopy -i "$floppy" "$work/conf.bin" ::CONF.BIN
head -c 3000 /dev/zero | tr '\0' d >"$work/data.db"
mcopy -i "$floppy" "$work/data.db" ::DATA.DB
before=$(names)
run 'A:\DATA.DB\OUT.TXT' 1 "$work/not-created"
[ "$(names)" = "$before" ] || fail "DATA.DB\\OUT.TXT: the floppy holds $(names)"
mcopy -n -i "$floppy" ::DATA.DB "$work/after"
cmp -s "$work/after" "$work/data.db" || fail "DATA.DB changed"
# 4. CONF.BIN, OUT.TXT and 222 other entries fill the root directory.
mkdir "$work/root"
for file in $(seq 222); do : >"$work/root/F$file"; done
for old_text in "old" "the text of an earlier run, longer than the new one"; do
  rm -f "$floppy"
  mkfs.fat -C "$floppy" 1440 >/dev/null
  printf '%s' "$old_text" >"$work/out.txt"
  mcopy -i "$floppy" "$work/conf.bin" ::CONF.BIN
  mcopy -i "$floppy" "$work/out.txt" ::OUT.TXT
  mcopy -i "$floppy" "$work"/root/* ::/
  [ "$(mdir -b -i "$floppy" :: | wc -l)" = 224 ] || fail "the root directory is not full"
  want=$work/text console=$work/completed status=0
  if [ "$old_text" != old ] && [ "${QORDEXT_TEST_DOS:-DOSBox}" != FreeDOS ]; then
    printf '/PATH=C:\DATAn earlier run, longer than the new one' >"$work/kept"
    { printf '\n/PATH=C:\\DATA\n Output file could not be written!\n'; } | sed 's/$/\r/' >"$work/failed"
    want=$work/kept console=$work/failed status=1
  fi
  run 'A:\OUT.TXT' "$status" "$console"
  mcopy -n -i "$floppy" ::OUT.TXT "$work/after"
  cmp -s "$work/after" "$want" || fail "a full root, over '$old_text': OUT.TXT holds $(cat "$work/after")"
  [ "$(mdir -b -i "$floppy" :: | wc -l)" = 224 ] || fail "a full root: the root holds $(mdir -b -i "$floppy" ::)"
done
echo "dos_folders: a folder's growth is counted, a path through no folder is refused, and a file written in place is never emptied"
