#!/bin/sh
# SPDX-License-Identifier: MIT
# qordext.exe under Wine, cut short where it makes a new text file, and where
# another run has put its own text under the name it made:
#   - Ctrl+C (SIGINT, which Wine hands to the console handler on a thread of
#     its own) the moment the file stands: the run ends with status 1, having
#     said nothing, and leaves no file, never an empty one;
#   - Ctrl+C as the run opens its input, before the output is opened: the
#     run ends with status 1, having said nothing, and makes no file (Wine's
#     own handler would end it with status 0);
#   - Ctrl+C at each look the run takes at out.txt, new or there already:
#     status 1, and the name holds nothing, the old text or the new one;
#   - a run that made out.txt is held up while another replaces it, then
#     fails: the other run's text stays;
#   - two runs onto one file: the first is held up once it has made
#     out.txt, and another program opens the file under the name as soon as
#     the second run is done with it, as a virus scanner may; both runs end
#     with status 0, as the second waits for the first's turn (without turns
#     the second would have put its own file under the name meanwhile, and
#     the first, refused its rename over a file held open, would find that
#     file where it meant to write in place, and fail);
#   - another program makes out.txt, a binary file, between the run's look
#     that finds nothing there and its making the file: the run opens that
#     file as one that was there, says "Output file is not a text file!",
#     and leaves it as it was.
# strace finds each point by its arguments in a first run, then injects the
# signal, a delay or a failure at it: 77 (a skip) without strace.
#   wine_interrupt.sh QORDEXT.EXE HOLD_OPEN.EXE WINE-COMMAND...
set -eu
program=$1
hold=$2
shift 2
skip() { echo "wine_interrupt: skipped: $*"; exit 77; }
fail() { echo "wine_interrupt: $*" >&2; exit 1; }
command -v strace >/dev/null || skip "strace is not installed"
strace -f -qq -o /dev/null true 2>/dev/null || skip "strace cannot trace here"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
windows() { printf 'Z:%s' "$1" | sed 's|/|\\|g'; }
# What the folder holds, one name a line, in order.
names() { (cd "$1" && LC_ALL=C ls -A); }

# Twenty full slots.
head -c 1600 /dev/zero | tr '\0' x >"$work/conf.bin"

# A first run in folder a, traced for the calls $1, with the Wine command
# that follows; its trace becomes $work/calls. The runs after it go to
# folder b, whose path is as long, so that they make the same calls.
# With $paths set, only the calls on those files of folder a are traced, and
# of folder b injected, so that the count leaves out Wine's own start.
wine_traced() {
  calls=$1
  shift
  rm -rf "$work/a"
  mkdir "$work/a"
  cp "$work/conf.bin" "$work/a/conf.bin"
  # shellcheck disable=SC2046 # each path an argument of its own
  strace -f -y -qq -o "$work/calls" $(only a) -e trace="$calls" "$@" "$program" \
    "$(windows "$work/a/conf.bin")" "$(windows "$work/a/out.txt")" >/dev/null 2>&1 ||
    fail "the traced run failed"
}
paths=
only() { for path in $paths; do printf ' -P %s' "$work/$1/$path"; done; }
# The first call in $work/calls to one of the calls $1 (an extended regular
# expression) whose arguments and result match $2: sets $call to its name
# and $at to its number among the calls of that name that its thread made.
position() {
  match=$(grep -n -E "^[0-9]+ +($1)\($2" "$work/calls" | head -1)
  [ -n "$match" ] || fail "the traced run made no call $1 that matches $2"
  thread=${match#*:}
  thread=${thread%% *}
  call=${match#*:"$thread"}
  call=${call#"${call%%[! ]*}"}
  call=${call%%(*}
  at=$(head -n "${match%%:*}" "$work/calls" | grep -c "^$thread  *$call(")
}
fresh() {
  rm -rf "$work/b"
  mkdir "$work/b"
  cp "$work/conf.bin" "$work/b/conf.bin"
}
# Waits, 30 seconds at most, for the held run to make out.txt in folder b.
until_made() {
  tries=0
  until [ -e "$work/b/out.txt" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 3000 ] || fail "the held run made no file"
    sleep 0.01
  done
}
# Wine now and then never ends a process that Ctrl+C reached as it ended:
# the thread it starts for the console handler then waits for ever. A run
# under strace that a signal is sent to is given a minute; one that outlives
# it is killed, with every process of this test's folders, and returns 137,
# for its case to be made again.
bounded() {
  status=0
  timeout -s KILL 60 "$@" || status=$?
  if [ "$status" = 137 ]; then
    pkill -KILL -f "$(basename "$work")" 2>/dev/null || true
    sleep 1
  fi
  return "$status"
}

# Ctrl+C at the first look the run takes at the file it made (newfstatat;
# statx from a 32-bit program), found by its path; the run is then held up
# at its first read of the file's attributes, which still belongs to making
# it, so that the handler, on a thread of its own, runs meanwhile and finds
# what the run has recorded.
# The injected runs trace the same calls: the count of a call is the same
# only in runs traced alike.
# A prefix that Wine has only just made may still be settling its own files
# in the first runs, whose calls then differ from the next: the two runs are
# made again, three times at most, until the signal comes where it was meant
# to.
traced=newfstatat,statx,getxattr,fgetxattr
paths=out.txt
for attempt in 1 2 3; do
  wine_traced "$traced" "$@"
  position 'newfstatat|statx' ".*$work/a/out\.txt.*\) = 0\$"
  looked=$call
  looked_at=$at
  position 'getxattr|fgetxattr' ".*$work/a/out\.txt"
  fresh
  status=0
  # shellcheck disable=SC2046 # each path an argument of its own
  strace -f -y -qq -o "$work/injected" $(only b) -e trace="$traced" \
    -e inject="$looked":signal=SIGINT:when="$looked_at" \
    -e inject="$call":delay_enter=500000:when="$at" \
    "$@" "$program" "$(windows "$work/b/conf.bin")" "$(windows "$work/b/out.txt")" >"$work/console.txt" ||
    status=$?
  grep -B1 -e '--- SIGINT' "$work/injected" | head -1 | grep -q "$work/b/out\.txt" && break
  [ "$attempt" -lt 3 ] || fail "Ctrl+C at the new file: the signal came elsewhere, three times"
done
paths=
[ "$status" = 1 ] || fail "Ctrl+C at the new file: status $status, not 1"
[ ! -s "$work/console.txt" ] || fail "Ctrl+C at the new file: the console shows $(od -c "$work/console.txt" | head -3)"
[ "$(names "$work/b")" = conf.bin ] || fail "Ctrl+C at the new file: the folder holds $(names "$work/b")"

# Ctrl+C at the first look the run takes at its input, which strace finds by
# its path; the run is held up at the end of that call, so that the handler,
# on a thread of its own, runs meanwhile. Wine's own handler, where the
# run's is not set yet, ends the run with status 0 or 1 as it happens: ten
# times.
input=$work/b/conf.bin
for time in $(seq 10); do
  for _ in 1 2 3; do
    fresh
    status=0
    bounded strace -f -qq -o /dev/null -P "$input" -e trace=newfstatat,statx \
      -e inject=newfstatat,statx:signal=SIGINT:delay_exit=200000:when=1 \
      "$@" "$program" "$(windows "$work/b/conf.bin")" "$(windows "$work/b/out.txt")" >"$work/console.txt" \
      2>/dev/null || status=$?
    [ "$status" = 137 ] || break
  done
  [ "$status" = 1 ] || fail "Ctrl+C at the input, time $time: status $status, not 1"
  [ ! -s "$work/console.txt" ] || fail "Ctrl+C at the input: the console shows $(od -c "$work/console.txt" | head -3)"
  [ "$(names "$work/b")" = conf.bin ] || fail "Ctrl+C at the input: the folder holds $(names "$work/b")"
done

# Ctrl+C at each look the run takes at out.txt, new or there already (as
# it waits for its turn, opens it, names the temporary file beside it, and
# puts the text in its place): the run ends with status 1, and the name
# holds nothing (a new file), its old text or the whole new one, and nothing
# else stands beside it.
expected=$work/expected.txt
line=$(head -c 80 /dev/zero | tr '\0' x)
{ for _ in $(seq 19); do printf '%s\n' "$line"; done; printf '%s' "$line"; } >"$expected"
paths=out.txt
for case in new existing; do
  rm -rf "$work/a"
  mkdir "$work/a"
  cp "$work/conf.bin" "$work/a/conf.bin"
  [ "$case" = new ] || printf '%s' old >"$work/a/out.txt"
  # shellcheck disable=SC2046 # each path an argument of its own
  strace -f -qq -o "$work/calls" $(only a) -e trace=newfstatat,statx "$@" "$program" \
    "$(windows "$work/a/conf.bin")" "$(windows "$work/a/out.txt")" >/dev/null 2>&1 ||
    fail "the traced run failed"
  looks=$(grep -c -E '^[0-9]+ +(newfstatat|statx)\(' "$work/calls" || true)
  [ "$looks" -gt 0 ] || fail "the traced run took no look at out.txt"
  for at in $(seq "$looks"); do
    for _ in 1 2 3; do
      fresh
      [ "$case" = new ] || printf '%s' old >"$work/b/out.txt"
      status=0
      # shellcheck disable=SC2046 # each path an argument of its own
      bounded strace -f -qq -o /dev/null $(only b) -e trace=newfstatat,statx \
        -e inject=newfstatat,statx:signal=SIGINT:delay_exit=200000:when="$at" \
        "$@" "$program" "$(windows "$work/b/conf.bin")" "$(windows "$work/b/out.txt")" >/dev/null 2>&1 ||
        status=$?
      [ "$status" = 137 ] || break
    done
    [ "$status" = 1 ] || fail "Ctrl+C at look $at at a file $case: status $status, not 1"
    case $(names "$work/b" | tr '\n' ' ') in
      "conf.bin ") [ "$case" = new ] || fail "Ctrl+C at look $at at a file $case: out.txt is gone" ;;
      "conf.bin out.txt ")
        cmp -s "$work/b/out.txt" "$expected" || [ "$(cat "$work/b/out.txt")" = old ] ||
          fail "Ctrl+C at look $at at a file $case: out.txt holds $(wc -c <"$work/b/out.txt") bytes" ;;
      *) fail "Ctrl+C at look $at at a file $case: the folder holds $(names "$work/b" | tr '\n' ' ')" ;;
    esac
  done
done
paths=

# The run waits at its first look for a free temporary name, with out.txt
# made; meanwhile another run replaces that file. Then under a file-size
# limit (1024 bytes in sh's 512-byte blocks, SIGXFSZ ignored) the text
# cannot be written, and the run fails.
wine_traced "$traced" "$@"
position 'newfstatat|statx' ".*$work/a/\.out\.txt\.qordext-partial-"
fresh
status=0
(
  trap '' XFSZ
  ulimit -f 2
  exec strace -f -qq -o /dev/null -e trace="$traced" \
    -e inject="$call":delay_enter=1500000:when="$at" \
    "$@" "$program" "$(windows "$work/b/conf.bin")" "$(windows "$work/b/out.txt")" >"$work/console.txt"
) &
slow=$!
until_made
other=0
head -c 1600 /dev/zero | tr '\0' y >"$work/b/other.bin"
"$@" "$program" "$(windows "$work/b/other.bin")" "$(windows "$work/b/out.txt")" >/dev/null || other=$?
wait "$slow" || status=$?
[ "$other" = 0 ] || fail "another run's file: the other run's status $other, not 0"
[ "$status" = 1 ] || fail "another run's file: the held run's status $status, not 1"
[ "$(head -c 80 "$work/b/out.txt")" = "$(head -c 80 /dev/zero | tr '\0' y)" ] ||
  fail "another run's file: out.txt holds $(head -c 80 "$work/b/out.txt" | od -c | head -2)"
[ "$(names "$work/b")" = "$(printf 'conf.bin\nother.bin\nout.txt')" ] ||
  fail "another run's file: the folder holds $(names "$work/b")"
# Two runs, the first held up as above (without a limit this time); the
# other program holds the file open from the moment the second run ends
# until the first does.
position 'newfstatat|statx' ".*$work/a/\.out\.txt\.qordext-partial-"
fresh
head -c 1600 /dev/zero | tr '\0' y >"$work/b/other.bin"
first=0
strace -f -qq -o /dev/null -e trace="$traced" -e inject="$call":delay_enter=1500000:when="$at" \
  "$@" "$program" "$(windows "$work/b/conf.bin")" "$(windows "$work/b/out.txt")" >"$work/first.txt" &
slow=$!
until_made
second=0
"$@" "$program" "$(windows "$work/b/other.bin")" "$(windows "$work/b/out.txt")" >"$work/second.txt" || second=$?
held=
if kill -0 "$slow" 2>/dev/null; then
  rm -f "$work/hold.in" "$work/hold.out"
  mkfifo "$work/hold.in"
  "$@" "$hold" "$(windows "$work/b/out.txt")" <"$work/hold.in" >"$work/hold.out" &
  held=$!
  exec 3>"$work/hold.in"
fi
wait "$slow" || first=$?
if [ -n "$held" ]; then
  exec 3>&-
  wait "$held" || true
  rm -f "$work/hold.in" "$work/hold.out"
fi
[ "$first" = 0 ] || fail "two runs: the first run's status $first, not 0"
[ "$second" = 0 ] || fail "two runs: the second run's status $second, not 0"
text=$(head -c 80 "$work/b/out.txt")
[ "$text" = "$(head -c 80 /dev/zero | tr '\0' x)" ] || [ "$text" = "$(head -c 80 /dev/zero | tr '\0' y)" ] ||
  fail "two runs: out.txt holds $(head -c 80 "$work/b/out.txt" | od -c | head -2)"
[ "$(wc -c <"$work/b/out.txt")" = 1619 ] || fail "two runs: out.txt holds $(wc -c <"$work/b/out.txt") bytes"
[ "$(names "$work/b")" = "$(printf 'conf.bin\nother.bin\nout.txt')" ] ||
  fail "two runs: the folder holds $(names "$work/b")"
# Another program makes out.txt, holding NUL bytes as a configuration does,
# after the run found nothing there and before it makes the file: the run is
# held up at its last look that finds no out.txt (newfstatat; statx from a
# 32-bit program). The file it then opens is that program's, not one it
# made: it is "not a text file", and stays as it was (taken for the run's
# own, it would have been replaced).
for attempt in 1 2 3; do
  # Wine looks for a name that is not there by its path in the prefix's
  # drive Z: ("PREFIX/dosdevices/z:/..."): both paths are traced, so that
  # the count leaves out Wine's own start.
  wine_traced newfstatat,statx "$@"
  drive=$(grep -o -E "\"[^\"]*/dosdevices/z:$work/a/out\.txt\"" "$work/calls" | head -1 | tr -d '"')
  [ -n "$drive" ] || fail "the traced run never found out.txt absent"
  drive=${drive%/a/out.txt}
  rm "$work/a/out.txt"
  strace -f -qq -o "$work/calls" -P "$drive/a/out.txt" -P "$work/a/out.txt" -e trace=newfstatat,statx \
    "$@" "$program" "$(windows "$work/a/conf.bin")" "$(windows "$work/a/out.txt")" >/dev/null 2>&1 ||
    fail "the traced run failed"
  absent="^[0-9]+ +(newfstatat|statx)\(.*$work/a/out\.txt\".*ENOENT"
  looks=$(grep -c -E "$absent" "$work/calls" || true)
  [ "$looks" -gt 0 ] || fail "the traced run never found out.txt absent"
  position 'newfstatat|statx' ".*$work/a/out\.txt\".*ENOENT"
  # The last of them, rather than the first that position finds.
  last=$(grep -n -E "$absent" "$work/calls" | tail -1)
  thread=${last#*:}
  thread=${thread%% *}
  at=$(head -n "${last%%:*}" "$work/calls" | grep -c "^$thread  *$call(")
  fresh
  rm -f "$work/injected"
  status=0
  strace -f -qq -o "$work/injected" -P "$drive/b/out.txt" -P "$work/b/out.txt" -e trace=newfstatat,statx \
    -e inject="$call":delay_exit=1500000:when="$at" \
    "$@" "$program" "$(windows "$work/b/conf.bin")" "$(windows "$work/b/out.txt")" >"$work/console.txt" &
  slow=$!
  tries=0
  # strace makes the trace only as it starts: until then, no look.
  until [ -f "$work/injected" ] && [ "$(grep -c -E "$work/b/out\.txt\".*ENOENT" "$work/injected")" -ge "$looks" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 3000 ] || fail "another program's file: the run never looked for out.txt"
    sleep 0.01
  done
  head -c 100 /dev/zero >"$work/b/made.tmp"
  mv "$work/b/made.tmp" "$work/b/out.txt"
  wait "$slow" || status=$?
  # The run was held up where it was meant to be: its next look at out.txt
  # finds that file.
  grep -E "$work/b/out\.txt\"" "$work/injected" | sed -n "$((looks + 1))p" | grep -q 'size=100,' &&
    break
  [ "$attempt" -lt 3 ] || fail "another program's file: the run was held up elsewhere, three times"
done
[ "$status" = 1 ] || fail "another program's file: status $status, not 1"
printf '\r\n Output file is not a text file!\r\n' | cmp -s - "$work/console.txt" ||
  fail "another program's file: the console shows $(od -c "$work/console.txt" | head -3)"
head -c 100 /dev/zero | cmp -s - "$work/b/out.txt" ||
  fail "another program's file: out.txt holds $(od -c "$work/b/out.txt" | head -2)"
[ "$(names "$work/b" | tr '\n' ' ')" = "conf.bin out.txt " ] ||
  fail "another program's file: the folder holds $(names "$work/b" | tr '\n' ' ')"
echo "wine_interrupt: Ctrl+C at the input or at a new file leaves none, a failing run leaves another's text, another program's new file is not taken for the run's, two runs both complete"
