#!/bin/sh
# SPDX-License-Identifier: MIT
# QORDEXT.COM given a text file's folder spelled in other ways than the
# plainest, on drive C: and on a FAT12 floppy that fsck.fat checks after
# each run:
#   1. the floppy's root spelled with dots: .\P1.TXT with the root current,
#      A:\SUB\..\P2.TXT and A:.\P3.TXT from drive C:, and ..\P4.TXT with SUB
#      current. Each is made in the root with the text, and nothing else is
#      left. (DOSBox's 4300h refuses every name that comes to a root.)
#   2. a folder spelled in 117 characters or more, A:\S\..\S\..\...\SSS\O,
#      over a longer old text: the temporary file's path is spelled from the
#      folder's true name, so the text is replaced, not written in place.
#      The file then stands after X.TXT, where the temporary file was made.
#      DOSBox takes no path longer than 81 characters, and says the file
#      does not exist.
#   dos_paths.sh LAUNCHER
set -eu
# shellcheck source-path=SCRIPTDIR source=dos_lib.sh disable=SC1091 # followed where shellcheck is given it too
. "$(dirname "$0")/dos_lib.sh"
export MTOOLS_NO_VFAT=1
longer="the text of an earlier run, longer than the new one"
printf '%s' "$longer" >"$work/old"
printf 'another file' >"$work/x"

# run FOLDER TARGET STATUS CONSOLE: converts C:\I to TARGET with FOLDER
# current, which must end with STATUS and show the console in the file
# CONSOLE, on a clean floppy.
run() {
  launch QORDEXT_DOSBOX_FOLDER="$1" 'C:\I' "$2"
  expect "$3" "$4" "$2"
  check_disk "$2"
}

# 1. The root, spelled with dots.
new_floppy
mmd -i "$floppy" ::SUB
cp "$work/conf.bin" "$work/c/I"
run A: '.\P1.TXT' 0 "$work/completed"
run C: 'A:\SUB\..\P2.TXT' 0 "$work/completed"
run C: 'A:.\P3.TXT' 0 "$work/completed"
run 'A:\SUB' '..\P4.TXT' 0 "$work/completed"
[ "$(tree_names)" = "::/P1.TXT ::/P2.TXT ::/P3.TXT ::/P4.TXT ::/SUB/ " ] || fail "the floppy holds $(tree_names)"
for file in P1.TXT P2.TXT P3.TXT P4.TXT; do
  holds "$file" '/PATH=C:\DATA' "the root"
done
[ "$(ls "$work/c")" = I ] || fail "drive C: holds $(ls "$work/c")"

# 2. A long spelling: 118 characters, 111 of them S\.. pairs.
new_floppy
mmd -i "$floppy" ::S ::SSS
put "$work/old" ::SSS/O
put "$work/x" ::SSS/X.TXT
target='A:'
while [ ${#target} -lt 112 ]; do target="$target\\S\\.."; done
target="$target\\SSS\\O"
if [ "${QORDEXT_TEST_DOS:-DOSBox}" = FreeDOS ]; then
  run C: "$target" 0 "$work/completed"
  [ "$(mdir -b -i "$floppy" ::SSS | tr '\n' ' ')" = "::/SSS/X.TXT ::/SSS/O " ] ||
    fail "a long spelling: SSS holds, in order, $(mdir -b -i "$floppy" ::SSS)"
  holds SSS/O '/PATH=C:\DATA' "a long spelling"
else
  run C: "$target" 1 "$work/not-created"
  holds SSS/O "$longer" "a long spelling"
fi
holds SSS/X.TXT "another file" "a long spelling"
echo "dos_paths: the root spelled with dots, and a folder's long spelling, are taken as the folder"
