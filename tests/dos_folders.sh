#!/bin/sh
# SPDX-License-Identifier: MIT
# QORDEXT.COM and the folders on the text file's path, on a FAT12 floppy
# (512-byte clusters, 16 entries each) that fsck.fat checks after each run,
# every other file on it whole:
#   1. a subfolder whose one cluster of entries is full, with 16 short
#      names, or with a long name that takes 12 of them and that find-first
#      does not show; and one of two clusters, 15 names and 16 deleted ones.
#      The longest text takes four clusters: with one or four free, where
#      making the temporary file, or a new target, grows the folder, the run
#      fails before it writes anything and every file stays as it was; with
#      five free it converts, and four are enough where deleted entries take
#      the new names.
#   2. on a full disk, a target in a missing folder, and one in a "folder"
#      that is a file: "Output file does not exist!", not a full disk.
#   3. a path through a file, A:\DATA.DB\OUT.TXT, which DOSBox reads as
#      A:\DATA.DB: "Output file does not exist!", and DATA.DB keeps its bytes.
#   4. where no temporary file can be made (a root directory with no free
#      entry, or QORDEXT.T00 to T99 all taken), the text file is written in
#      place, never emptied first and never left holding a mix of two texts.
#      Over a shorter old text it converts; over a longer one FreeDOS cuts
#      the file to the text's length, while DOSBox, which cuts no file on a
#      disk image, gets the old text's first bytes back, and the run says
#      "Output file could not be written!". So too with the input as its own
#      target in a full root: DOSBox's run leaves the configuration as it was.
#   5. QORDEXT.T00 and QORDEXT.P01 left by earlier runs are neither taken
#      nor changed.
#   dos_folders.sh LAUNCHER
set -eu
# shellcheck source-path=SCRIPTDIR source=dos_lib.sh disable=SC1091 # followed where shellcheck is given it too
. "$(dirname "$0")/dos_lib.sh"
# One text, one cluster.
head -c 1587 /dev/zero >>"$work/conf.bin"

# run TARGET STATUS CONSOLE: converts A:\CONF.BIN to TARGET, which must end
# with STATUS and show the console in the file CONSOLE, on a clean disk.
run() {
  launch 'A:\CONF.BIN' "$1"
  expect "$2" "$3" "${label:-$1}"
  check_disk "${label:-$1}"
}

# 1. The longest text: twenty full slots, 1619 bytes.
longest "$work"
long=$(head -c 150 /dev/zero | tr '\0' l)  # 12 long-name entries
# sub FIXTURE: a new floppy with A:\CONF.BIN the longest text's, and SUB:
#   short    ".", "..", OUT.TXT and 13 files: one full cluster;
#   long     ".", "..", OUT.TXT and a file of a 150-character name: the same;
#   deleted  ".", "..", OUT.TXT and 12 files in two clusters, beside 16
#            deleted entries and 1 never used.
sub() {
  new_floppy
  put "$work/longest.bin" ::CONF.BIN
  mmd -i "$floppy" ::SUB
  put "$work/old.txt" ::SUB/OUT.TXT
  case $1 in
  short) for file in $(seq 13); do put "$work/old.txt" "::SUB/F$file.TXT"; done ;;
  long) put "$work/old.txt" "::SUB/$long" ;;
  deleted)
    for file in $(seq 28); do put "$work/old.txt" "::SUB/F$file.TXT"; done
    for file in $(seq 16); do mdel -i "$floppy" "::SUB/F$file.TXT"; done
    ;;
  esac
}
# run_whole TARGET STATUS CONSOLE [TEXT]: converts A:\CONF.BIN to TARGET
# (a path in the floppy, "SUB/OUT.TXT") as run does, and checks that every
# file on the floppy is as it was, but TARGET holding the text in the file
# TEXT where one is given.
run_whole() {
  dump "$work/before"
  run "A:\\$(echo "$1" | sed 's|/|\\|g')" "$2" "$3"
  [ $# -lt 4 ] || cp "$4" "$work/before/$1"
  dump "$work/after-dump"
  diff -r "$work/before" "$work/after-dump" >"$work/diff" || fail "$label: the files changed: $(cat "$work/diff")"
}
# case FIXTURE TARGET FREE-BYTES: refused, or converted ("+").
for case in "short OUT.TXT 512" "short NEW.TXT 512" "short OUT.TXT 2048" "short NEW.TXT 2048" \
  "short OUT.TXT 2560 +" "long OUT.TXT 512" "long OUT.TXT 2048" "long OUT.TXT 2560 +" \
  "deleted NEW.TXT 512" "deleted NEW.TXT 2048 +" "deleted OUT.TXT 2048 +"; do
  # shellcheck disable=SC2086 # three or four words
  set -- $case
  label="$1 SUB, $2, $3 bytes free"
  sub "$1"
  leave "$3"
  if [ $# = 4 ]; then
    run_whole "SUB/$2" 0 "$work/longest.con" "$work/longest.txt"
  else
    run_whole "SUB/$2" 1 "$work/no-room"
  fi
done
label=""

# 2. A full disk, and names that cannot be made.
new_floppy
put "$work/conf.bin" ::CONF.BIN
leave 0
before=$(tree_names)
for target in 'A:\NOSUCH\OUT.TXT' 'A:\FILL\X.TXT'; do
  run "$target" 1 "$work/not-created"
  [ "$(tree_names)" = "$before" ] || fail "$target: the floppy holds $(tree_names)"
done

# 3. A path through a file, with room on the disk.
new_floppy
put "$work/conf.bin" ::CONF.BIN
head -c 3000 /dev/zero | tr '\0' d >"$work/data.db"
put "$work/data.db" ::DATA.DB
before=$(tree_names)
run 'A:\DATA.DB\OUT.TXT' 1 "$work/not-created"
[ "$(tree_names)" = "$before" ] || fail "DATA.DB\\OUT.TXT: the floppy holds $(tree_names)"
mcopy -n -i "$floppy" ::DATA.DB "$work/after"
cmp -s "$work/after" "$work/data.db" || fail "DATA.DB changed"
# 4. No temporary file beside the target: in a root that CONF.BIN, OUT.TXT
# and 222 other entries fill, or in SUB beside QORDEXT.T00 to QORDEXT.T99.
mkdir "$work/taken"
for number in $(seq 0 99); do
  number=$(printf '%02d' "$number")
  printf 'the text a run left, %s' "$number" >"$work/taken/QORDEXT.T$number"
done
longer="the text of an earlier run, longer than the new one"
# case PLACE OLD: PLACE root or taken, OLD the target's old text: "old",
# the longer one, or "self", the input itself as the target.
for case in "root old" "root longer" "root self" "taken longer"; do
  # shellcheck disable=SC2086 # two words
  set -- $case
  label="$1, over $2"
  new_floppy
  put "$work/conf.bin" ::CONF.BIN
  if [ "$2" = longer ]; then printf '%s' "$longer" >"$work/out.txt"; else printf old >"$work/out.txt"; fi
  folder="" target=OUT.TXT
  [ "$1" = root ] || folder=SUB/
  [ "$2" != self ] || target=CONF.BIN
  if [ "$1" = root ]; then
    put "$work/out.txt" ::OUT.TXT
    empty_files 222 ::
    [ "$(mdir -b -i "$floppy" :: | wc -l)" = 224 ] || fail "the root directory is not full"
  else
    mmd -i "$floppy" ::SUB
    put "$work/out.txt" ::SUB/OUT.TXT
    put "$work"/taken/* ::SUB/
  fi
  if [ "$2" = old ] || [ "${QORDEXT_TEST_DOS:-DOSBox}" = FreeDOS ]; then
    run_whole "$folder$target" 0 "$work/completed" "$work/text"
  else
    run_whole "$folder$target" 1 "$work/failed"
  fi
done
# 5. What earlier runs left: QORDEXT.T00, a whole text, and QORDEXT.P01, an
# unfinished one. The run takes neither number, changes neither file, and
# leaves no other.
new_floppy
printf 'a whole text a run left' >"$work/t00"
printf 'an unfinished text' >"$work/p01"
old_floppy
put "$work/t00" ::QORDEXT.T00
put "$work/p01" ::QORDEXT.P01
label="leftovers"
run_whole OUT.TXT 0 "$work/completed" "$work/text"
echo "dos_folders: a folder's growth is counted, a path through no folder is refused, and a file written in place is never emptied nor left mixed"
