#!/bin/sh
# SPDX-License-Identifier: MIT
# qordext.exe under Wine converting a configuration with a long name onto
# itself: 245 ASCII characters, 80 Japanese ones and 60 emoji (240 bytes of
# UTF-8 each, and 80 and 120 UTF-16 units). The temporary file's name must
# still fit one name of the disk beneath, which counts bytes of UTF-8 where
# Windows counts UTF-16 units: under a file-size limit the run fails and the
# configuration stays whole; without one it is replaced by its text, and no
# other file is left.
#   wine_long_name.sh QORDEXT.EXE WINE-COMMAND...
set -eu
program=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "wine_long_name: $*" >&2; exit 1; }
# $2 written $1 times.
repeat() { for _ in $(seq "$1"); do printf '%s' "$2"; done; }

cd "$work"
line=$(head -c 80 /dev/zero | tr '\0' x)
{ for _ in $(seq 19); do printf '%s\n' "$line"; done; printf '%s' "$line"; } >expected.txt
# The lines echoed, then the failure, each line ended by CR LF.
{ for _ in $(seq 20); do printf '\n%s' "$line"; done; printf '\n Output file could not be written!\n'; } |
  sed 's/$/\r/' >want

for name in "$(repeat 245 n)" "$(repeat 80 'あ')" "$(repeat 60 '😀')"; do
  # Twenty full slots: a text of 1619 bytes.
  head -c 1600 /dev/zero | tr '\0' x >"$name"
  cp "$name" conf.copy
  files=$(printf '%s\n' "$name" conf.copy console.txt expected.txt want | LC_ALL=C sort)
  what="$(printf '%s' "$name" | wc -c)-byte name $(printf '%s' "$name" | head -c 12)..."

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
  [ "$status" = 1 ] || fail "$what, under the limit: status $status, not 1"
  cmp -s console.txt want || fail "$what, under the limit the console shows: $(od -c console.txt | head -5)"
  cmp -s "$name" conf.copy || fail "$what: the configuration changed: $(wc -c <"$name") bytes"
  [ "$(LC_ALL=C ls -A)" = "$files" ] || fail "$what, under the limit: the folder holds: $(ls -A)"

  status=0
  "$@" "$program" "$name" "$name" >console.txt || status=$?
  [ "$status" = 0 ] || fail "$what, without a limit: status $status, not 0"
  cmp -s "$name" expected.txt || fail "$what: the text is not the expected one: $(wc -c <"$name") bytes"
  [ "$(LC_ALL=C ls -A)" = "$files" ] || fail "$what: the folder holds: $(ls -A)"
  rm "$name" conf.copy
done
echo "wine_long_name: long names in ASCII, Japanese and emoji are replaced whole or not at all"
