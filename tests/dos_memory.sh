#!/bin/sh
# SPDX-License-Identifier: MIT
# QORDEXT.COM started by a parent program (dos_parent.S) in a memory block
# just too small for it, and in one just large enough, with the parent's own
# memory right above that block, filled with a pattern:
#   too small: "Not enough memory!", status 1, no file touched;
#   large enough: the conversion, status 0.
# Either way the parent's memory changes no more than for a program that does
# nothing: DOSBox's loader itself writes a few bytes at offset FFFEh of a .COM
# program's segment, beyond a small block (real DOS puts the stack at the
# block's top).
# And the documents that state the figure, README.TXT and MANUAL.TXT, give
# the one the program was linked with, in bytes.
#   dos_memory.sh LAUNCHER QORDEXT.COM QORDEXT.map dos_parent.S README.TXT MANUAL.TXT
set -eu
# shellcheck source-path=SCRIPTDIR source=dos_lib.sh disable=SC1091 # followed where shellcheck is given it too
. "$(dirname "$0")/dos_lib.sh"
program=$2 map=$3 parent=$4
shift 4

needed=$(sed -n 's/^ *0x\([0-9a-f]*\) *qordext_memory_paragraphs = .*/\1/p' "$map")
[ -n "$needed" ] || fail "no qordext_memory_paragraphs in $map"
needed=$((0x$needed))
figure=$(printf '%d,%03d' $((needed * 16 / 1000)) $((needed * 16 % 1000)))
for document in "$@"; do
  grep -q "needs $figure bytes\|and $figure bytes of memory" "$document" ||
    fail "$document does not state $figure bytes: $(grep -i 'bytes of memory\|QORDEXT needs' "$document")"
done
# What EXEC takes of the block for the copy of the parent's empty
# environment and its memory control block, in DOSBox: 7 paragraphs.
exec_takes=7

# parent PARAGRAPHS: PARENT.COM in $work/e, which gives its child, E:\QORDEXT.COM,
# PARAGRAPHS paragraphs.
parent() {
  as --32 --defsym CHILD_PARAGRAPHS="$1" -o "$work/parent.o" "$parent"
  ld -m elf_i386 -Ttext=0x100 --oformat=binary -e _start \
    '--defsym=parent_paragraphs=(image_end+15)/16' -o "$work/e/PARENT.COM" "$work/parent.o"
}

# run: runs PARENT.COM on CONF.BIN and OUT.TXT in $work/c, the console in
# $work/console and the status in $status.
run() {
  rm -rf "$work/c"
  mkdir "$work/c"
  cp "$work/conf.bin" "$work/c/CONF.BIN"
  launch QORDEXT_DOSBOX_PROGRAM="$work/e/PARENT.COM" CONF.BIN OUT.TXT
}

mkdir "$work/e"
# A program that does nothing but end, with its stack in its own block.
printf '\274\000\002\270\000\114\315\041' >"$work/e/QORDEXT.COM"  # mov sp,200h; mov ax,4C00h; int 21h
parent $((needed + exec_takes))
run
loader=$(tr -d '\r' <"$work/console" | sed -n 's/^BYTES CHANGED: //p')
[ -n "$loader" ] || fail "the parent did not run: $(cat "$work/console")"

cp "$program" "$work/e/QORDEXT.COM"
parent $((needed + exec_takes - 1))
run
printf '\n Not enough memory!\n\nBYTES CHANGED: %s\n' "$loader" | sed 's/$/\r/' >"$work/expected"
expect 1 "$work/expected" "too small"
[ "$(ls "$work/c")" = CONF.BIN ] || fail "too small: the folder holds $(ls "$work/c")"

parent $((needed + exec_takes))
run
printf '\n/PATH=C:\\DATA\n\n Conversion completed: 1 lines written\n\nBYTES CHANGED: %s\n' "$loader" |
  sed 's/$/\r/' >"$work/expected"
expect 0 "$work/expected" "large enough"
[ "$(cat "$work/c/OUT.TXT")" = '/PATH=C:\DATA' ] || fail "large enough: OUT.TXT holds $(cat "$work/c/OUT.TXT")"
echo "dos_memory: QORDEXT.COM keeps to the $needed paragraphs it needs"
