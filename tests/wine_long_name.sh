#!/bin/sh
# SPDX-License-Identifier: MIT
# qordext.exe under Wine converting a configuration with a 245-character name
# onto itself. The temporary file's name must still fit the 255 units of one
# name: under a file-size limit the run fails and the configuration stays
# whole; without one it is replaced by its text, and no other file is left.
#   wine_long_name.sh QORDEXT.EXE WINE-COMMAND...
set -eu
program=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "wine_long_name: $*" >&2; exit 1; }

name=$(head -c 245 /dev/zero | tr '\0' n)
cd "$work"
# Twenty full slots: a text of 1619 bytes.
head -c 1600 /dev/zero | tr '\0' x >"$name"
cp "$name" conf.copy
line=$(head -c 80 /dev/zero | tr '\0' x)
{ for _ in $(seq 19); do printf '%s\n' "$line"; done; printf '%s' "$line"; } >expected.txt

# 1024 bytes (ulimit counts 512-byte blocks in sh), and SIGXFSZ ignored:
# a write past it fails as on a full disk. Wine's writes obey it once its
# server is running, as the test fixture keeps it.
# The console goes through a pipe, which the limit does not cut short.
{
  status=0
  (trap '' XFSZ; ulimit -f 2; exec "$@" "$program" "$name" "$name") || status=$?
  echo "$status" >status
} | cat >console.txt
status=$(cat status)
rm status
files=$(printf '%s\n' "$name" conf.copy console.txt expected.txt want | LC_ALL=C sort)
[ "$status" = 1 ] || fail "under the limit: status $status, not 1"
# The lines echoed, then the failure, each line ended by CR LF.
{ for _ in $(seq 20); do printf '\n%s' "$line"; done; printf '\n Output file could not be written!\n'; } |
  sed 's/$/\r/' >want
cmp -s console.txt want || fail "under the limit the console shows: $(od -c console.txt | head -5)"
cmp -s "$name" conf.copy || fail "the configuration changed: $(wc -c <"$name") bytes"
[ "$(LC_ALL=C ls -A)" = "$files" ] || fail "the folder holds: $(ls -A)"

status=0
"$@" "$program" "$name" "$name" >console.txt || status=$?
[ "$status" = 0 ] || fail "without a limit: status $status, not 0"
cmp -s "$name" expected.txt || fail "the text is not the expected one: $(wc -c <"$name") bytes"
[ "$(LC_ALL=C ls -A)" = "$files" ] || fail "the folder holds: $(ls -A)"
echo "wine_long_name: a 245-character name is replaced whole or not at all"
