#!/bin/sh
# SPDX-License-Identifier: MIT
# The static program converts the sample in a root that holds nothing but the
# program and its input: no C library, no dynamic linker, no /proc. On this
# machine's own processors it runs in a chroot (which needs root); for
# another processor under qemu-user, with -L an empty folder and no
# QEMU_LD_PREFIX, so that nothing of the build machine's cross sysroot is
# found. A dynamic program fails both ways.
#   empty_root.sh PROGRAM EXAMPLES [EMULATOR [ARGUMENT...]]
set -eu
program=$1
examples=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "empty_root: $*" >&2; exit 1; }

root="$work/root"
mkdir "$root"
cp "$program" "$root/qordext"
cp "$examples/sample.bin" "$root/sample.bin"
if [ $# -eq 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "empty_root: skipped: a chroot needs root"
    exit 77
  fi
  status=0
  chroot "$root" /qordext sample.bin sample.txt >"$work/console" 2>"$work/errors" || status=$?
else
  # The emulator as the build runs it, but for the sysroot: an empty one.
  emulator=$1
  shift
  options=""
  while [ $# -gt 0 ]; do
    case $1 in
    -L) shift ;;
    *) options="$options $1" ;;
    esac
    shift
  done
  mkdir "$work/nothing"
  status=0
  # shellcheck disable=SC2086 # the emulator's options, one word each
  (cd "$root" && env -u QEMU_LD_PREFIX "$emulator" $options -L "$work/nothing" ./qordext sample.bin sample.txt) \
    >"$work/console" 2>"$work/errors" || status=$?
fi
[ "$status" = 0 ] || fail "status $status: $(cat "$work/errors")"
cmp -s "$root/sample.txt" "$examples/sample.txt" || fail "sample.txt differs: $(od -c "$root/sample.txt" | head)"
tail -n 1 "$work/console" | grep -qx ' Conversion completed: 6 lines written' ||
  fail "console: $(cat "$work/console")"
names=$(cd "$root" && find . -mindepth 1 | sort | tr '\n' ' ')
[ "$names" = "./qordext ./sample.bin ./sample.txt " ] || fail "the root holds $names"
echo "empty_root: converted the sample with nothing but the program in its root"
