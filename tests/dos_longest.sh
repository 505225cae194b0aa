# shellcheck shell=sh
# SPDX-License-Identifier: MIT
# Sourced by the DOS tests: longest DIR writes the longest text's files into
# DIR: longest.bin, a configuration of twenty full slots; longest.txt, its
# text of 1619 bytes; longest.con, the console of its conversion.
longest() {
  head -c 1600 /dev/zero | tr '\0' x >"$1/longest.bin"
  longest_line=$(head -c 80 /dev/zero | tr '\0' x)
  : >"$1/longest.txt"
  : >"$1/longest.echo"
  for longest_slot in $(seq 20); do
    [ "$longest_slot" = 1 ] || printf '\n' >>"$1/longest.txt"
    printf '%s' "$longest_line" >>"$1/longest.txt"
    printf '\n%s' "$longest_line" >>"$1/longest.echo"
  done
  { cat "$1/longest.echo"; printf '\n\n Conversion completed: 20 lines written\n'; } | sed 's/$/\r/' \
    >"$1/longest.con"
}
