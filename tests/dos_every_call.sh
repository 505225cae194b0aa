#!/bin/sh
# SPDX-License-Identifier: MIT
# QFAULT.COM, QORDEXT.COM with a hook on int 21h that makes the Nth call go
# wrong (its third argument, which the tool ignores): "BN" a Ctrl+C as DOS
# takes it at the start of call N, "FN" call N failing as one that met a
# critical error answered "Fail". Every N is tried, from the first call to
# the last, on a FAT floppy, for a text file that is replaced, one that is
# made, one written in place (a full root folder), and with the console
# redirected to the text file and to another file on its drive. After each
# run the disk is clean, and the run kept the rule:
#   status 0: "Conversion completed", the text file holds the new text and
#   nothing stands beside it;
#   status 1: the text file holds its old text or the whole new one (a new
#   one holds nothing and is gone), and beside it stands at most
#   QORDEXT.T00, the whole new text (where the old file was deleted and the
#   copy could not take its name, the copy is the one text left);
#   no other status.
# Where the console is the text file, that file holds the console, and no
# other file stands beside it.
# QORDEXT_TEST_CASES names some of the cases, QORDEXT_TEST_FROM the first
# call to try, to look at one fault again.
#   dos_every_call.sh LAUNCHER QFAULT.COM
set -eu
# shellcheck source-path=SCRIPTDIR source=dos_lib.sh disable=SC1091 # followed where shellcheck is given it too
. "$(dirname "$0")/dos_lib.sh"
program=$2
longer='the text of an earlier run, longer than the new one'
printf '%s' "$longer" >"$work/longer.txt"
new='/PATH=C:\DATA'
longer_rest=$(printf '%s' "$longer" | cut -c $((${#new} + 1))-)

# prepare CASE: the floppy for CASE.
prepare() {
  # shellcheck disable=SC2119 # no options
  new_floppy
  put "$work/conf.bin" ::CONF.BIN
  case $1 in
  # The console's file is made by COMMAND's redirection (DOSBox's own over
  # an existing file loses its clusters).
  replaced | log) put "$work/old.txt" ::OUT.TXT ;;
  in-place)
    put "$work/longer.txt" ::OUT.TXT
    empty_files 222 ::
    ;;
  esac
}
# run CASE FAULT: the case's run with FAULT, "B0" for none.
run() {
  prepare "$1"
  case $1 in
  new) launch QORDEXT_DOSBOX_PROGRAM="$program" 'A:\CONF.BIN' 'A:\NEW.TXT' "$2" ;;
  console) launch QORDEXT_DOSBOX_PROGRAM="$program" QORDEXT_DOSBOX_CONSOLE='A:\OUT.TXT' 'A:\CONF.BIN' 'A:\OUT.TXT' "$2" ;;
  log) launch QORDEXT_DOSBOX_PROGRAM="$program" QORDEXT_DOSBOX_CONSOLE='A:\LOG.TXT' 'A:\CONF.BIN' 'A:\OUT.TXT' "$2" ;;
  *) launch QORDEXT_DOSBOX_PROGRAM="$program" 'A:\CONF.BIN' 'A:\OUT.TXT' "$2" ;;
  esac
}
# state CASE: what stands on the floppy, apart from the files the case put
# there that the run does not touch: the names, each with its text.
state() {
  for state_name in $(mdir -b -i "$floppy" :: | sed 's|^::/||' | sort); do
    case $state_name in
    CONF.BIN | F[0-9]*) continue ;;
    LOG.TXT) [ "$1" = log ] && continue ;;
    esac
    printf '%s=%s;' "$state_name" "$(mtype -i "$floppy" "::$state_name")"
  done
}
# check CASE LABEL: the rule, after the run.
check() {
  check_disk "$2"
  target=OUT.TXT
  [ "$1" != new ] || target=NEW.TXT
  old_text=$old
  [ "$1" != in-place ] || old_text=$longer
  now=$(state "$1")
  case $status in
  0)
    if [ "$1" = console ]; then
      # The console, whatever a failed write to it left out, and no other
      # file.
      case $now in
      "OUT.TXT="*";") [ "$now" = "${now#*QORDEXT}" ] || fail "$2: status 0, the floppy holds $now" ;;
      *) fail "$2: status 0, the floppy holds $now" ;;
      esac
    else
      [ "$now" = "$target=$new;" ] || fail "$2: status 0, the floppy holds $now"
    fi
    ;;
  1)
    [ "$1" != console ] || { [ "$now" = "${now#*QORDEXT}" ] || fail "$2: the floppy holds $now"; return 0; }
    case $now in
    "$target=$old_text;" | "$target=$new;" | "$target=$new;QORDEXT.T00=$new;" | "QORDEXT.T00=$new;") ;;
    "") [ "$1" = new ] || fail "$2: the text file is gone" ;;
    "$target=$new$longer_rest;")
      # DOSBox cuts no file on a disk image: the old text's first bytes go
      # back over the new ones, and a failure as they do leaves the two.
      if [ "$1" != in-place ] || [ "${QORDEXT_TEST_DOS:-DOSBox}" != DOSBox ]; then fail "$2: the text file holds a mix"; fi
      ;;
    *) fail "$2: status 1, the floppy holds $now" ;;
    esac
    [ "$now" != "QORDEXT.T00=$new;" ] || [ "$1" = new ] || echo "$2: the text file gone, QORDEXT.T00 holds the new text"
    ;;
  *) fail "$2: status $status" ;;
  esac
}

for case in ${QORDEXT_TEST_CASES:-replaced new in-place console log}; do
  run "$case" B0
  reference_status=$status
  cp "$work/console" "$work/reference"
  reference=$(state "$case")
  check "$case" "$case, no fault"
  calls=${QORDEXT_TEST_FROM:-0}
  while [ "$calls" -lt 400 ]; do
    calls=$((calls + 1))
    run "$case" "B$calls"
    check "$case" "$case, Ctrl+C at call $calls"
    if [ "$status" = "$reference_status" ] && cmp -s "$work/console" "$work/reference" &&
      [ "$(state "$case")" = "$reference" ]; then break; fi
  done
  for call in $(seq "${QORDEXT_TEST_FROM:-1}" "$calls"); do
    run "$case" "F$call"
    check "$case" "$case, call $call failed"
  done
  echo "$case: $calls calls"
done
echo "dos_every_call: a Ctrl+C or a failure at any DOS call keeps the rule"
