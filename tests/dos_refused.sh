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
# shellcheck source-path=SCRIPTDIR source=dos_lib.sh disable=SC1091 # followed where shellcheck is given it too
. "$(dirname "$0")/dos_lib.sh"
head -c 1587 /dev/zero >>"$work/conf.bin"

# run NAME STATUS CONSOLE: converts A:\CONF.BIN to A:\NAME, which must end
# with STATUS and show the console in the file CONSOLE, on a clean disk.
run() {
  launch 'A:\CONF.BIN' "A:\\$1"
  expect "$2" "$3" "$1"
  check_disk "$1"
}

new_floppy
put "$work/conf.bin" ::CONF.BIN
mmd -i "$floppy" ::SUB
run SUB 1 "$work/not-created"
[ "$(names)" = "::/CONF.BIN ::/SUB/ " ] || fail "SUB: the floppy holds $(names)"

put "$work/old.txt" ::OUT.TXT
mattrib -i "$floppy" +r ::OUT.TXT
run OUT.TXT 1 "$work/not-created"
mcopy -n -i "$floppy" ::OUT.TXT "$work/after"
cmp -s "$work/after" "$work/old.txt" || fail "the read-only OUT.TXT holds $(cat "$work/after")"
attributes=$(mattrib -i "$floppy" ::OUT.TXT | sed 's/::.*//' | tr -d ' ')
[ "$attributes" = AR ] || fail "the read-only OUT.TXT has the attributes '$attributes', not A R"

new_floppy -n TRELVANE
put "$work/conf.bin" ::CONF.BIN
mmd -i "$floppy" ::SUB
for name in TRELVANE 'SUB\..\TRELVANE' '.\TRELVANE'; do
  run "$name" 1 "$work/not-created"
  [ "$(names)" = "::/CONF.BIN ::/SUB/ " ] || fail "$name: the floppy holds $(names)"
done
# A label names nothing in a subfolder, and no other name in the root.
for name in 'SUB\TRELVANE' TRELVANE.TXT; do
  run "$name" 0 "$work/completed"
  holds "$(echo "$name" | sed 's|\\|/|g')" '/PATH=C:\DATA' "$name"
done
# A label of 11 characters is found as an 8.3 name.
new_floppy -n TRELVANECFG
put "$work/conf.bin" ::CONF.BIN
run TRELVANE.CFG 1 "$work/not-created"
[ "$(names)" = "::/CONF.BIN " ] || fail "TRELVANE.CFG: the floppy holds $(names)"
echo "dos_refused: a directory, a read-only file and a volume label are refused, the disk clean"
