#!/bin/sh
# SPDX-License-Identifier: MIT
# The stack a run of QORDEXT.COM uses, measured by QSTACK.COM, the same
# program built to fill its stack with a pattern and print how far each run
# reached into it: over the help screen, both open failures, a new text file,
# a replaced one, the same file, a device and the write failure. The stack
# reserve is 4 KB; the peak must stay under 2,500 bytes, well below it, so
# that interrupt handlers have room.
#   dos_stack.sh LAUNCHER QSTACK.COM
set -eu
# shellcheck source-path=SCRIPTDIR source=dos_lib.sh disable=SC1091 # followed where shellcheck is given it too
. "$(dirname "$0")/dos_lib.sh"
program=$2
Reserve=4096
Limit=2500
head -c 1600 /dev/zero | tr '\0' x >"$work/conf.bin"
peak=0
# run ARGUMENT...: one run in a fresh C:, its stack added to the peak.
run() {
  rm -rf "$work/c"
  mkdir "$work/c"
  cp "$work/conf.bin" "$work/c/CONF.BIN"
  printf 'old' >"$work/c/OLD.TXT"
  launch QORDEXT_DOSBOX_PROGRAM="$program" "$@"
  used=$(tr -d '\r' <"$work/console" | sed -n 's/^stack: \([0-9]*\) bytes$/\1/p')
  [ -n "$used" ] || fail "$*: no stack figure (status $status): $(cat "$work/console")"
  echo "dos_stack: ${*:-no argument}: $used bytes"
  [ "$used" -le "$peak" ] || peak=$used
}
run
run MISSING.BIN OUT.TXT
run CONF.BIN
run CONF.BIN NEW.TXT
run CONF.BIN OLD.TXT
run CONF.BIN CONF.BIN
run CONF.BIN NUL
run CONF.BIN NOFOLDER\\OUT.TXT
[ "$peak" -lt "$Limit" ] ||
  fail "a run used $peak bytes of the $Reserve-byte stack, not less than $Limit"
echo "dos_stack: the peak is $peak bytes of $Reserve"
