#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes examples/sample.bin, a small configuration file laid out the way the
# host application writes one: twenty slots of 80 bytes, each text ended by a
# NUL and the rest of the slot padded with NUL bytes.
set -eu
out=${1:-"$(dirname "$0")/sample.bin"}

slot() {
  # The text, then NUL bytes up to the slot's 80th byte.
  printf '%s' "$1" | head -c 80
  len=$(printf '%s' "$1" | wc -c)
  [ "$len" -ge 80 ] || head -c $((80 - len)) /dev/zero
}

{
  slot '/PATH=C:\TRELVANE\DATA'
  slot '/PRINTER=LPT1'
  slot ''
  slot '   '
  slot '  /COLORS=BLUE,WHITE  '
  slot ''
  slot ''
  slot '/MACRO F2 = SAVE "%s" AS TEXT'
  slot ''; slot ''; slot ''; slot ''
  slot '	/TABBED=ON'
  slot ''; slot ''; slot ''; slot ''; slot ''; slot ''
  slot '/LAST=1'
} >"$out"
