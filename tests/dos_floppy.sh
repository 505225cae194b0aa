#!/bin/sh
# SPDX-License-Identifier: MIT
# QORDEXT.COM on a FAT floppy image, whose files keep DOS's attributes and
# whose file system fsck.fat checks. With its console redirected to a file on
# the text file's drive:
#   1. QORDEXT A:\CONF.BIN A:\OUT.TXT > A:\OUT.TXT: the console's own file is
#      never deleted or written through a second handle, so OUT.TXT holds the
#      console, as on Linux, and the file system stays clean.
#   2. QORDEXT A:\CONF.BIN A:\OUT.TXT > A:\LOG.TXT: another file on the same
#      drive; OUT.TXT is replaced by the text, LOG.TXT holds the console.
# OUT.TXT and LOG.TXT do not exist before COMMAND's redirection makes them:
# DOSBox's own redirection over an existing file leaves that file's clusters
# lost, whatever program runs.
# And a hidden, system text file is still hidden and system once replaced.
#   dos_floppy.sh LAUNCHER
set -eu
# shellcheck source-path=SCRIPTDIR source=dos_lib.sh disable=SC1091 # followed where shellcheck is given it too
. "$(dirname "$0")/dos_lib.sh"
{ printf '/PATH=C:\\DATA'; head -c 67 /dev/zero; printf 'second slot'; } >"$work/conf.bin"
printf '/PATH=C:\\DATA\n' >"$work/text"
printf 'second slot' >>"$work/text"
printf '\n/PATH=C:\\DATA\nsecond slot\n\n Conversion completed: 2 lines written\n' |
  sed 's/$/\r/' >"$work/expected"

# run CONSOLE [OLD [ATTRIBUTES]]: converts A:\CONF.BIN to A:\OUT.TXT with the
# console in A:\CONSOLE, OUT.TXT holding OLD first if given, with mattrib's
# ATTRIBUTES.
run() {
  new_floppy
  put "$work/conf.bin" ::CONF.BIN
  if [ $# -gt 1 ]; then
    printf '%s' "$2" >"$work/old"
    put "$work/old" ::OUT.TXT
    # shellcheck disable=SC2086 # the attributes are words of their own
    [ $# -lt 3 ] || mattrib -i "$floppy" $3 ::OUT.TXT
  fi
  launch QORDEXT_DOSBOX_CONSOLE="A:\\$1" 'A:\CONF.BIN' 'A:\OUT.TXT'
  [ "$status" = 0 ] || fail "console in $1: status $status, not 0"
  check_disk "console in $1"
}

run OUT.TXT
mcopy -n -i "$floppy" ::OUT.TXT "$work/out"
cmp -s "$work/out" "$work/expected" || fail "OUT.TXT is not the console: $(od -c "$work/out" | head)"
[ "$(names)" = "::/CONF.BIN ::/OUT.TXT " ] || fail "the floppy holds $(names)"

run LOG.TXT "$old"
mcopy -n -i "$floppy" ::OUT.TXT "$work/out"
cmp -s "$work/out" "$work/text" || fail "OUT.TXT is not the text: $(od -c "$work/out" | head)"
mcopy -n -i "$floppy" ::LOG.TXT "$work/log"
cmp -s "$work/log" "$work/expected" || fail "LOG.TXT is not the console: $(od -c "$work/log" | head)"
[ "$(names)" = "::/CONF.BIN ::/LOG.TXT ::/OUT.TXT " ] || fail "the floppy holds $(names)"
run LOG.TXT "$old" "+h +s -a"
mcopy -n -i "$floppy" ::OUT.TXT "$work/out"
cmp -s "$work/out" "$work/text" || fail "the hidden OUT.TXT is not the text"
attributes=$(mattrib -i "$floppy" ::OUT.TXT | sed 's/::.*//' | tr -d ' ')
[ "$attributes" = ASH ] || fail "the hidden OUT.TXT has the attributes '$attributes', not A S H"
echo "dos_floppy: the console's own file stays whole, attributes stay, and the disk is clean"
