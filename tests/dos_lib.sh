# shellcheck shell=sh
# SPDX-License-Identifier: MIT
# Sourced by the DOS test scripts, after set -eu, their first argument the
# launcher, $launcher: the setup they share. It makes the folder $work, removed on exit, with C:,
# the current folder of a run, in $work/c; names the floppy image
# $work/floppy.img $floppy; and writes the files most runs use:
#   conf.bin     a configuration of one slot, /PATH=C:\DATA;
#   text         its text;
#   old.txt      an earlier run's text, $old;
#   completed    the console of its conversion;
#   not-created  the console of "Output file does not exist!";
#   no-room      the console of "Output file could not be written!" alone;
#   failed       the slot echoed, then "Output file could not be written!";
#   broken       the console up to a Ctrl+C as the text is committed.
# mkfs.fat and fsck.fat stand in /usr/sbin, which the PATH of a user who is
# not root may leave out.
PATH=$PATH:/usr/sbin:/sbin
export MTOOLS_SKIP_CHECK=1
launcher=$1
dos_name=$(basename "$0" .sh)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
floppy="$work/floppy.img"
mkdir "$work/c"

fail() { echo "$dos_name: $*" >&2; exit 1; }
skip() { echo "$dos_name: skipped: $*"; exit 77; }

printf '/PATH=C:\\DATA' >"$work/conf.bin"
printf '/PATH=C:\\DATA' >"$work/text"
old="the text of an earlier run"
printf '%s' "$old" >"$work/old.txt"
printf '\n/PATH=C:\\DATA\n\n Conversion completed: 1 lines written\n' | sed 's/$/\r/' >"$work/completed"
printf '\n Output file does not exist!\n' | sed 's/$/\r/' >"$work/not-created"
printf '\n Output file could not be written!\n' | sed 's/$/\r/' >"$work/no-room"
printf '\n/PATH=C:\\DATA\n Output file could not be written!\n' | sed 's/$/\r/' >"$work/failed"
printf '\n/PATH=C:\\DATA' | sed 's/$/\r/' | head -c 15 >"$work/broken"

# new_floppy [OPTION...]: $floppy a new, empty 1440 KB floppy, made by
# mkfs.fat with OPTION... (-n LABEL).
# shellcheck disable=SC2120 # the scripts pass the options
new_floppy() {
  rm -f "$floppy"
  mkfs.fat -C "$@" "$floppy" 1440 >/dev/null
}
# put FILE... TARGET: mcopy's copy of FILE... to TARGET on the floppy.
put() { mcopy -i "$floppy" "$@"; }
# empty_files COUNT FOLDER: COUNT empty files, F1 to FCOUNT, in FOLDER of the
# floppy ("::", "::SUB").
empty_files() {
  rm -rf "$work/empty"
  mkdir "$work/empty"
  for empty_file in $(seq "$1"); do : >"$work/empty/F$empty_file"; done
  mcopy -i "$floppy" "$work"/empty/* "$2/"
}
# old_floppy: a new floppy with CONF.BIN and an OUT.TXT holding $old.
old_floppy() {
  # shellcheck disable=SC2119 # no options
  new_floppy
  put "$work/conf.bin" ::CONF.BIN
  put "$work/old.txt" ::OUT.TXT
}

# launch [QORDEXT_NAME=VALUE...] ARGUMENT...: the launcher on ARGUMENT...
# with C: current, $floppy in drive A: once it is made, and the launcher's
# variables given (QORDEXT_DOSBOX_PROGRAM=PATH and the others); the console
# in $work/console, the status in $status.
launch() {
  status=0
  (
    cd "$work/c"
    [ ! -f "$floppy" ] || export QORDEXT_DOSBOX_FLOPPY="$floppy"
    while [ $# -gt 0 ]; do
      case $1 in
      QORDEXT_*=*) export "${1?}" && shift ;;
      *) break ;;
      esac
    done
    exec "$launcher" "$@"
  ) >"$work/console" || status=$?
}
# expect STATUS CONSOLE LABEL: the run ended with STATUS and showed the
# console in the file CONSOLE.
expect() {
  [ "$status" = "$1" ] || fail "$3: status $status, not $1"
  cmp -s "$work/console" "$2" || fail "$3: console: $(od -c "$work/console" | head -20)"
}
# check_disk LABEL [IMAGE]: fsck.fat finds IMAGE, the floppy unless given,
# clean.
check_disk() {
  fsck.fat -n "${2:-$floppy}" >"$work/fsck" 2>&1 || fail "$1: the disk is damaged: $(cat "$work/fsck")"
}

# names: the floppy's root, sorted, each name followed by a space.
names() { mdir -b -i "$floppy" :: | sort | tr '\n' ' '; }
# tree_names: every name on the floppy, folders' included, the same way.
tree_names() { mdir -/ -b -i "$floppy" :: | sort | tr '\n' ' '; }
# holds NAME TEXT LABEL: the floppy's file NAME ("SUB/OUT.TXT") holds TEXT.
holds() {
  [ "$(mtype -i "$floppy" "::$1")" = "$2" ] || fail "$3: $1 holds $(mtype -i "$floppy" "::$1")"
}
# on_old PROGRAM TARGET STATUS CONSOLE LABEL: PROGRAM, a build of
# QORDEXT.COM, on A:\CONF.BIN and A:\TARGET over old_floppy's floppy; the
# run ends with STATUS and the console in the file CONSOLE, the disk clean.
on_old() {
  old_floppy
  launch QORDEXT_DOSBOX_PROGRAM="$1" 'A:\CONF.BIN' "A:\\$2"
  check_disk "$5"
  expect "$3" "$4" "$5"
}
# on_out_or_new PROGRAM TARGET OLD: PROGRAM, a build of QORDEXT.COM, on
# A:\CONF.BIN and A:\TARGET on a new floppy, where OUT.TXT holds the file
# OLD first and NEW.TXT is made by the run; the disk clean after.
on_out_or_new() {
  # shellcheck disable=SC2119 # no options
  new_floppy
  put "$work/conf.bin" ::CONF.BIN
  [ "$2" != OUT.TXT ] || put "$3" ::OUT.TXT
  launch QORDEXT_DOSBOX_PROGRAM="$1" 'A:\CONF.BIN' "A:\\$2"
  check_disk "$2"
}
# kept_old LABEL: the floppy holds CONF.BIN and OUT.TXT alone, OUT.TXT $old.
kept_old() {
  [ "$(names)" = "::/CONF.BIN ::/OUT.TXT " ] || fail "$1: the floppy holds $(names)"
  holds OUT.TXT "$old" "$1"
}
# free_bytes [IMAGE]: the bytes free on IMAGE, the floppy unless given.
free_bytes() { mdir -i "${1:-$floppy}" :: | sed -n 's/^ *\([0-9 ]*\) bytes free$/\1/p' | tr -d ' '; }
# leave BYTES [IMAGE]: exactly BYTES left free on IMAGE, the floppy unless
# given, by the file FILL (made, or written over where it stands).
leave() {
  leave_free=$(free_bytes "${2:-$floppy}")
  if [ -z "$leave_free" ] || [ "$leave_free" -le "$1" ]; then fail "cannot read the free space of the disk"; fi
  head -c $((leave_free - $1)) /dev/zero >"$work/fill"
  mcopy -o -i "${2:-$floppy}" "$work/fill" ::FILL
  leave_free=$(free_bytes "${2:-$floppy}")
  [ "${leave_free:-0}" = "$1" ] || fail "the disk has $leave_free bytes free, not $1"
}
# dump DIRECTORY [IMAGE]: every file on IMAGE, the floppy unless given, by
# name and bytes, in DIRECTORY.
dump() {
  rm -rf "$1"
  mkdir "$1"
  mcopy -s -n -i "${2:-$floppy}" '::*' "$1/"
}

# longest DIR writes the longest text's files into DIR: longest.bin, a
# configuration of twenty full slots; longest.txt, its text of 1619 bytes;
# longest.con, the console of its conversion.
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
