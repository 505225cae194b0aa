#!/bin/sh
# SPDX-License-Identifier: MIT
# qordext.exe under Wine replacing a text file, seen from the machine beneath:
#   - the wineserver's renames and deletions during a replace, traced: the
#     temporary file is made under a name that says it is not whole, named
#     whole, then renamed over the old name, which never stands empty;
#   - the mode of the old file stays (0600, 0640, 0660, 0446, 0464 and 0460
#     files, whose rights Wine cannot give a new file, are written in place,
#     and the copy behind them goes);
#   - a text file made through a link that led nowhere: the file it leads to
#     gets the text, the link stays, and a failed run removes that file;
#   - a kill at the first write into a file written in place leaves the
#     whole copy, with rights no wider than the file's, as Wine maps them.
# The kills need strace, and the trace leave to attach to the wineserver: 77
# (a skip) where they cannot, after the other checks.
#   wine_replace.sh QORDEXT.EXE WINEPREFIX WINE-COMMAND...
set -eu
program=$1
prefix=$2
shift 2
fail() { echo "wine_replace: $*" >&2; exit 1; }

work=$(mktemp -d)
tracer=
trap '[ -z "$tracer" ] || kill "$tracer" 2>/dev/null || true; rm -rf "$work"' EXIT
windows() { printf 'Z:%s' "$1" | sed 's|/|\\|g'; }
# What the folder holds, one name a line, in order.
names() { (cd "$1" && LC_ALL=C ls -A); }

# Twenty full slots: a text of 1619 bytes.
head -c 1600 /dev/zero | tr '\0' x >"$work/conf.bin"
line=$(head -c 80 /dev/zero | tr '\0' x)
{ for _ in $(seq 19); do printf '%s\n' "$line"; done; printf '%s' "$line"; } >"$work/expected.txt"
old="the text file of an earlier run"

# Converts conf.bin in folder $1 onto $2 there, with the Wine command that
# follows; sets $status.
run() {
  folder=$1
  target=$2
  shift 2
  status=0
  "$@" "$program" "$(windows "$folder/conf.bin")" "$(windows "$folder/$target")" \
    >"$work/console.txt" || status=$?
}

# The mode stays. 0600, 0640 and 0660 are written in place; 0446, 0464 and
# 0460 as well, behind a copy that Wine makes read-only, and that goes all
# the same. Those three, which give their owner no write, only root can
# write: an ordinary user's run is refused them, as any program is.
modes="600 640 660 644"
[ "$(id -u)" != 0 ] || modes="$modes 446 464 460"
for mode in $modes; do
  dir=$work/mode$mode
  mkdir "$dir"
  cp "$work/conf.bin" "$dir/conf.bin"
  printf '%s' "$old" >"$dir/out.txt"
  chmod "$mode" "$dir/out.txt"
  run "$dir" out.txt "$@"
  [ "$status" = 0 ] || fail "mode $mode: status $status, not 0"
  cmp -s "$dir/out.txt" "$work/expected.txt" || fail "mode $mode: out.txt holds $(wc -c <"$dir/out.txt") bytes"
  [ "$(stat -c %a "$dir/out.txt")" = "$mode" ] || fail "mode $mode became $(stat -c %a "$dir/out.txt")"
  [ "$(names "$dir" | tr '\n' ' ')" = "conf.bin out.txt " ] || fail "mode $mode: the folder holds $(names "$dir")"
done

# A link to a file not there yet. With a file-size limit (1024 bytes in
# sh's 512-byte blocks, SIGXFSZ ignored) the text cannot be written, and the
# file made through the link goes again.
dir=$work/link
mkdir "$dir"
cp "$work/conf.bin" "$dir/conf.bin"
ln -s made.txt "$dir/link.txt"
{
  limited=0
  (trap '' XFSZ; ulimit -f 2; exec "$@" "$program" "$(windows "$dir/conf.bin")" "$(windows "$dir/link.txt")") ||
    limited=$?
  echo "$limited" >"$work/status"
} | cat >"$work/console.txt"
[ "$(cat "$work/status")" = 1 ] || fail "a link, under the limit: status $(cat "$work/status"), not 1"
[ "$(names "$dir" | tr '\n' ' ')" = "conf.bin link.txt " ] || fail "a link, under the limit: the folder holds $(names "$dir")"
run "$dir" link.txt "$@"
[ "$status" = 0 ] || fail "a link: status $status, not 0"
[ "$(readlink "$dir/link.txt")" = made.txt ] || fail "a link: link.txt is no longer the link"
cmp -s "$dir/made.txt" "$work/expected.txt" || fail "a link: made.txt does not hold the text"
[ "$(names "$dir" | tr '\n' ' ')" = "conf.bin link.txt made.txt " ] || fail "a link: the folder holds $(names "$dir")"

# The copy behind a file written in place, as a kill at the first write into
# the file leaves it: whole, and never wider than the file. Wine makes a
# file's mode from its DACL, which names the owner and everyone but no
# group: the group gets what the owner has, and the umask takes its share.
# So a 0600 file's copy is 0640 under the usual umask, where before the copy
# kept the folder's rights (0644, or 0775 once Wine refused it the file's
# own).
command -v strace >/dev/null || { echo "wine_replace: trace skipped: strace is not installed"; exit 77; }
mask=$(umask)
for case in linked:600 linked:640 linked:660 linked:644 single:600 single:640; do
  links=${case%%:*}
  mode=${case#*:}
  dir=$work/kill-$links-$mode
  mkdir "$dir"
  cp "$work/conf.bin" "$dir/conf.bin"
  printf '%s' "$old" >"$dir/out.txt"
  chmod "$mode" "$dir/out.txt"
  [ "$links" = single ] || ln "$dir/out.txt" "$dir/other.txt"
  # The status is the Wine launcher's, whatever became of the program.
  strace -f -qq -o /dev/null -P "$dir/out.txt" -e trace=write,pwrite64,writev \
    -e inject=write,pwrite64,writev:signal=SIGKILL:when=1 \
    "$@" "$program" "$(windows "$dir/conf.bin")" "$(windows "$dir/out.txt")" >/dev/null 2>&1 || true
  [ "$(cat "$dir/out.txt")" = "$old" ] || fail "killed at the write, $case: out.txt changed"
  want="COPY conf.bin out.txt "
  [ "$links" = single ] || want="COPY conf.bin other.txt out.txt "
  [ "$(names "$dir" | sed 's/^\.out\.txt\.qordext-[0-9a-f]*$/COPY/' | LC_ALL=C sort | tr '\n' ' ')" = "$want" ] ||
    fail "killed at the write, $case: the folder holds $(names "$dir" | tr '\n' ' ')"
  user=$(((0$mode >> 6) & 6))
  want=$(printf '%o' $((((user << 6) | (user << 3) | (0$mode & 6)) & ~0$mask)))
  got=$(stat -c %a "$dir"/.out.txt.qordext-*)
  [ "$got" = "$want" ] || fail "killed at the write, $case: the copy is $got, not $want"
  cmp -s "$dir"/.out.txt.qordext-* "$work/expected.txt" || fail "killed at the write, $case: the copy is not whole"
done

# The trace. The wineserver of the prefix works in a folder named for the
# prefix's device and inode.
server=$(printf 'server-%s-%x' "$(stat -c %D "$prefix")" "$(stat -c %i "$prefix")")
pid=
for process in /proc/[0-9]*; do
  case $(readlink "$process/cwd" 2>/dev/null || true) in
    */"$server") pid=${process#/proc/} ;;
  esac
done
[ -n "$pid" ] || fail "no wineserver runs for $prefix"
strace -f -qq -o "$work/trace" -e trace=rename,renameat,renameat2,unlink,unlinkat,link,linkat \
  -p "$pid" 2>"$work/strace.err" &
tracer=$!
tries=0
until grep -q 'TracerPid:[[:space:]]*[1-9]' "/proc/$pid/status"; do
  tries=$((tries + 1))
  if [ "$tries" -ge 100 ] || ! kill -0 "$tracer" 2>/dev/null; then
    echo "wine_replace: trace skipped: strace cannot attach to the wineserver: $(cat "$work/strace.err")"
    exit 77
  fi
  sleep 0.05
done
for case in existing new same; do
  dir=$work/trace-$case
  mkdir "$dir"
  cp "$work/conf.bin" "$dir/conf.bin"
  target=out.txt
  [ "$case" != existing ] || printf '%s' "$old" >"$dir/out.txt"
  [ "$case" != same ] || target=conf.bin
  run "$dir" "$target" "$@"
  [ "$status" = 0 ] || fail "trace, $case: status $status, not 0"
  cmp -s "$dir/$target" "$work/expected.txt" || fail "trace, $case: $target does not hold the text"
done
kill "$tracer"
wait "$tracer" || true
tracer=
for case in existing new same; do
  target=out.txt
  [ "$case" != same ] || target=conf.bin
  # Each call on a name in the folder, as "call name name", the process's
  # part of the temporary names as N.
  grep -F "$work/trace-$case/" "$work/trace" |
    sed -e 's/^[0-9]* *//' -e 's/(.*"[^"]*\/\([^"/]*\)", *"[^"]*\/\([^"/]*\)").*/ \1 \2/' \
      -e 's/(.*"[^"]*\/\([^"/]*\)".*/ \1/' -e 's/qordext-\(partial-\)\{0,1\}[0-9a-f]*/qordext-\1N/g' \
      >"$work/calls"
  printf 'rename .%s.qordext-partial-N .%s.qordext-N\nrename .%s.qordext-N %s\n' \
    "$target" "$target" "$target" "$target" >"$work/want"
  cmp -s "$work/calls" "$work/want" ||
    fail "trace, $case: the wineserver did: $(cat "$work/calls"), not one rename over $target"
done
echo "wine_replace: one rename over the old name, the mode kept, a file made through a link taken back"
