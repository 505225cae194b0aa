#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes the fuzzer's seed corpus into fuzz/corpus: a handful of small files
# that reach each path of the reader and the export.
set -eu
here=$(dirname "$0")
corpus="$here/corpus"
rm -rf "$corpus"
mkdir -p "$corpus"

: >"$corpus/empty"
cp "$here/../examples/sample.bin" "$corpus/sample"
# Short: slot 0 ends at its NUL, slot 1 at the end of the file.
{ printf 'first\0pad'; head -c 71 /dev/zero; printf 'cut at eof'; } >"$corpus/short"
# Every slot full to its last byte, no NUL anywhere.
head -c 1600 /dev/zero | tr '\0' 'x' >"$corpus/no-nul"
# Whitespace of all six kinds, and bytes that only look like it.
{ printf ' \t\n\v\f\r\0'; head -c 73 /dev/zero; printf ' \240 \0'; head -c 76 /dev/zero;
  printf '\032\r\n\0'; } >"$corpus/whitespace"
# An image followed by bytes that must be ignored.
{ cat "$here/../examples/sample.bin"; printf 'past the image'; } >"$corpus/long"
