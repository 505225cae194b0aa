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
# mkfs.fat and fsck.fat stand in /usr/sbin, which the PATH of a user who is
# not root may leave out.
PATH=$PATH:/usr/sbin:/sbin
launcher=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "dos_paths: $*" >&2; exit 1; }
export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1

floppy="$work/floppy.img"
printf '/PATH=C:\\DATA' >"$work/I"
printf '\n/PATH=C:\\DATA\n\n Conversion completed: 1 lines written\n' | sed 's/$/\r/' >"$work/completed"
printf '\n Output file does not exist!\n' | sed 's/$/\r/' >"$work/not-created"
old="the text of an earlier run, longer than the new one"
printf '%s' "$old" >"$work/old"
printf 'another file' >"$work/x"

# run FOLDER TARGET STATUS CONSOLE: converts C:\I to TARGET with FOLDER
# current, which must end with STATUS and show the console in the file
# CONSOLE, on a clean floppy.
run() {
  status=0
  (cd "$work/c" && QORDEXT_DOSBOX_FLOPPY="$floppy" QORDEXT_DOSBOX_FOLDER="$1" "$launcher" 'C:\I' "$2") \
    >"$work/console" || status=$?
  [ "$status" = "$3" ] || fail "$2: status $status, not $3"
  cmp -s "$work/console" "$4" || fail "$2: console: $(od -c "$work/console" | head)"
  fsck.fat -n "$floppy" >"$work/fsck" 2>&1 || fail "$2: the floppy is damaged: $(cat "$work/fsck")"
}
names() { mdir -/ -b -i "$floppy" :: | sort | tr '\n' ' '; }

# 1. The root, spelled with dots.
mkfs.fat -C "$floppy" 1440 >/dev/null
mmd -i "$floppy" ::SUB
mkdir "$work/c"
cp "$work/I" "$work/c/I"
run A: '.\P1.TXT' 0 "$work/completed"
run C: 'A:\SUB\..\P2.TXT' 0 "$work/completed"
run C: 'A:.\P3.TXT' 0 "$work/completed"
run 'A:\SUB' '..\P4.TXT' 0 "$work/completed"
[ "$(names)" = "::/P1.TXT ::/P2.TXT ::/P3.TXT ::/P4.TXT ::/SUB/ " ] || fail "the floppy holds $(names)"
for file in P1.TXT P2.TXT P3.TXT P4.TXT; do
  [ "$(mtype -i "$floppy" "::$file")" = '/PATH=C:\DATA' ] || fail "$file holds $(mtype -i "$floppy" "::$file")"
done
[ "$(ls "$work/c")" = I ] || fail "drive C: holds $(ls "$work/c")"

# 2. A long spelling: 118 characters, 111 of them S\.. pairs.
rm -f "$floppy"
mkfs.fat -C "$floppy" 1440 >/dev/null
mmd -i "$floppy" ::S ::SSS
mcopy -i "$floppy" "$work/old" ::SSS/O
mcopy -i "$floppy" "$work/x" ::SSS/X.TXT
target='A:'
while [ ${#target} -lt 112 ]; do target="$target\\S\\.."; done
target="$target\\SSS\\O"
if [ "${QORDEXT_TEST_DOS:-DOSBox}" = FreeDOS ]; then
  run C: "$target" 0 "$work/completed"
  [ "$(mdir -b -i "$floppy" ::SSS | tr '\n' ' ')" = "::/SSS/X.TXT ::/SSS/O " ] ||
    fail "a long spelling: SSS holds, in order, $(mdir -b -i "$floppy" ::SSS)"
  [ "$(mtype -i "$floppy" ::SSS/O)" = '/PATH=C:\DATA' ] || fail "a long spelling: O holds $(mtype -i "$floppy" ::SSS/O)"
else
  run C: "$target" 1 "$work/not-created"
  [ "$(mtype -i "$floppy" ::SSS/O)" = "$old" ] || fail "a long spelling: O holds $(mtype -i "$floppy" ::SSS/O)"
fi
[ "$(mtype -i "$floppy" ::SSS/X.TXT)" = "another file" ] || fail "a long spelling: X.TXT changed"
echo "dos_paths: the root spelled with dots, and a folder's long spelling, are taken as the folder"
