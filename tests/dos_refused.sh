#!/bin/sh
# SPDX-License-Identifier: MIT
# QORDEXT.COM given a text file that DOS refuses to write, on a FAT floppy
# image that fsck.fat checks after each run. DOSBox does not refuse all of
# them itself, and would damage the disk or drop the file's flags:
#   1. a directory, A:\SUB: "Output file does not exist!", and no file entry
#      beside the directory;
#   2. a read-only OUT.TXT: "Output file does not exist!", and the file keeps
#      its bytes and its read-only flag;
#   3. the disk's volume label as a new file's name, in the root however it
#      is spelled: "Output file does not exist!", and no file, temporary or
#      new, is left beside the label. (FreeDOS's 4300h does not report a
#      label, and its create would make the file.) In a subfolder the name
#      is a file's like any other, as is another name in the root.
#   dos_refused.sh LAUNCHER
set -eu
# mkfs.fat and fsck.fat stand in /usr/sbin, which the PATH of a user who is
# not root may leave out.
PATH=$PATH:/usr/sbin:/sbin
launcher=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "dos_refused: $*" >&2; exit 1; }
export MTOOLS_SKIP_CHECK=1

printf '/PATH=C:\\DATA' >"$work/conf.bin"
head -c 1587 /dev/zero >>"$work/conf.bin"
old="the text of an earlier run"
printf '%s' "$old" >"$work/old.txt"
printf '\n Output file does not exist!\n' | sed 's/$/\r/' >"$work/not-created"
mkdir "$work/c"
floppy="$work/floppy.img"

# run NAME STATUS CONSOLE: converts A:\CONF.BIN to A:\NAME, which must end
# with STATUS and show the console in the file CONSOLE, on a clean disk.
run() {
  status=0
  (cd "$work/c" && QORDEXT_DOSBOX_FLOPPY="$floppy" "$launcher" 'A:\CONF.BIN' "A:\\$1") \
    >"$work/console" || status=$?
  [ "$status" = "$2" ] || fail "$1: status $status, not $2"
  cmp -s "$work/console" "$3" || fail "$1: console: $(od -c "$work/console" | head)"
  fsck.fat -n "$floppy" >"$work/fsck" 2>&1 || fail "$1: the disk is damaged: $(cat "$work/fsck")"
}
names() { mdir -b -i "$floppy" :: | sort | tr '\n' ' '; }

mkfs.fat -C "$floppy" 1440 >/dev/null
mcopy -i "$floppy" "$work/conf.bin" ::CONF.BIN
mmd -i "$floppy" ::SUB
run SUB 1 "$work/not-created"
[ "$(names)" = "::/CONF.BIN ::/SUB/ " ] || fail "SUB: the floppy holds $(names)"

mcopy -i "$floppy" "$work/old.txt" ::OUT.TXT
mattrib -i "$floppy" +r ::OUT.TXT
run OUT.TXT 1 "$work/not-created"
mcopy -n -i "$floppy" ::OUT.TXT "$work/after"
cmp -s "$work/after" "$work/old.txt" || fail "the read-only OUT.TXT holds $(cat "$work/after")"
attributes=$(mattrib -i "$floppy" ::OUT.TXT | sed 's/::.*//' | tr -d ' ')
[ "$attributes" = AR ] || fail "the read-only OUT.TXT has the attributes '$attributes', not A R"

rm -f "$floppy"
mkfs.fat -C -n TRELVANE "$floppy" 1440 >/dev/null
mcopy -i "$floppy" "$work/conf.bin" ::CONF.BIN
mmd -i "$floppy" ::SUB
for name in TRELVANE 'SUB\..\TRELVANE' '.\TRELVANE'; do
  run "$name" 1 "$work/not-created"
  [ "$(names)" = "::/CONF.BIN ::/SUB/ " ] || fail "$name: the floppy holds $(names)"
done
# A label names nothing in a subfolder, and no other name in the root.
printf '\n/PATH=C:\\DATA\n\n Conversion completed: 1 lines written\n' | sed 's/$/\r/' >"$work/completed"
for name in 'SUB\TRELVANE' TRELVANE.TXT; do
  run "$name" 0 "$work/completed"
  mcopy -n -i "$floppy" "::$(echo "$name" | sed 's|\\|/|g')" "$work/after"
  [ "$(cat "$work/after")" = '/PATH=C:\DATA' ] || fail "$name holds $(cat "$work/after")"
done
# A label of 11 characters is found as an 8.3 name.
rm -f "$floppy"
mkfs.fat -C -n TRELVANECFG "$floppy" 1440 >/dev/null
mcopy -i "$floppy" "$work/conf.bin" ::CONF.BIN
run TRELVANE.CFG 1 "$work/not-created"
[ "$(names)" = "::/CONF.BIN " ] || fail "TRELVANE.CFG: the floppy holds $(names)"
echo "dos_refused: a directory, a read-only file and a volume label are refused, the disk clean"
