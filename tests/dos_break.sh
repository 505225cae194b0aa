#!/bin/sh
# SPDX-License-Identifier: MIT
# QBREAK.COM, QORDEXT.COM built to raise a critical error and then a Ctrl+C
# itself once the new text is written and before it is committed, which DOSBox
# cannot make happen. The critical error is answered "Fail" (else the run
# ends with status 99); the Ctrl+C ends the run with status 1, the old text
# file as it was, a new one not made, and no temporary file left.
#   dos_break.sh LAUNCHER QBREAK.COM
set -eu
launcher=$1 program=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "dos_break: $*" >&2; exit 1; }

for target in OLD.TXT NEW.TXT; do
  rm -rf "$work/c"
  mkdir "$work/c"
  printf '/PATH=C:\\DATA' >"$work/c/CONF.BIN"
  printf 'the text of an earlier run' >"$work/c/OLD.TXT"
  status=0
  (cd "$work/c" && QORDEXT_DOSBOX_PROGRAM="$program" "$launcher" CONF.BIN $target) \
    >"$work/console" || status=$?
  [ "$status" = 1 ] || fail "$target: status $status, not 1"
  printf '\n/PATH=C:\\DATA' | sed 's/$/\r/' | head -c 15 >"$work/expected"
  cmp -s "$work/console" "$work/expected" || fail "$target: the console shows $(od -c "$work/console")"
  [ "$(ls "$work/c" | tr '\n' ' ')" = "CONF.BIN OLD.TXT " ] || fail "$target: the folder holds $(ls "$work/c")"
  [ "$(cat "$work/c/OLD.TXT")" = "the text of an earlier run" ] || fail "$target: OLD.TXT changed"
done
echo "dos_break: a critical error fails the call, and Ctrl+C leaves every file as it was"
