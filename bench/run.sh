#!/bin/sh
# SPDX-License-Identifier: MIT
# What one run of qordext costs, beside /bin/true (a process that does
# nothing) and cat (a process that reads the same input), for a typical
# 1600-byte configuration file and for a sparse 1 GiB one:
#   1. instructions per whole run, counted by callgrind (repeatable on a busy
#      machine),
#   2. wall time over repeated runs, by hyperfine,
#   3. peak resident memory, by GNU time.
# It prints figures; it passes or fails nothing.
#   bench/run.sh [RUNS]    (hyperfine runs per command, 30 at the least)
set -eu
runs=${1:-50}
[ "$runs" -ge 30 ] || runs=30
source=$(cd "$(dirname "$0")/.." && pwd)

for tool in valgrind hyperfine /usr/bin/time cmake ninja; do
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "bench: $tool is missing (apt-get install valgrind hyperfine time cmake ninja-build)" >&2; exit 1; }
done

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
qordext="$source/build/bench/qordext"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$source/examples/sample.bin" "$work/typical.bin"
cp "$source/examples/sample.bin" "$work/huge.bin"
truncate -s 1G "$work/huge.bin"
cd "$work"

# Instructions of one run of the command given, all its output discarded.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

# Peak resident set size of one run, in KiB.
peak_kib() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

echo "machine: $(uname -srm), $(nproc) cores, $(sed -n 's/^model name\t*: //p' /proc/cpuinfo | head -n 1)"
echo "qordext: $qordext (Release), $runs timed runs per command"

for input in typical huge; do
  echo
  echo "== $input input: $(stat -c %s "$input.bin") bytes, $(du -k "$input.bin" | cut -f1) KiB on disk"
  # Into a new file (nothing to flush), and over the text of an earlier run
  # (flushed to the disk before the rename).
  rm -f out.txt
  q=$(instructions "$qordext" "$input.bin" out.txt)
  r=$(instructions "$qordext" "$input.bin" out.txt)
  t=$(instructions /bin/true)
  c=$(instructions cat "$input.bin")
  printf '%-28s %12s %12s %12s %12s\n' "instructions per run" "new file" replacing /bin/true cat
  printf '%-28s %12s %12s %12s %12s\n' "" "$q" "$r" "$t" "$c"
  printf '%-28s %12s %12s %12s %12s\n' "new file / other" "" "" "$(ratio "$q" "$t")" "$(ratio "$q" "$c")"
  printf '%-28s %12s %12s %12s %12s\n' "replacing / other" "" "" "$(ratio "$r" "$t")" "$(ratio "$r" "$c")"

  # The help screen is qordext's start-up alone, without touching a file:
  # the gap to a conversion is the file system creating, writing and renaming
  # the text file, and for a replace flushing it, which neither true nor cat
  # does.
  # hyperfine takes one --prepare for each command, in order.
  hyperfine -N --style none --warmup 5 --runs "$runs" --export-csv "$input.csv" \
    --prepare "rm -f out.txt" --prepare "$qordext $input.bin out.txt" \
    --prepare true --prepare true --prepare true \
    -n new "$qordext $input.bin out.txt" -n replacing "$qordext $input.bin out.txt" \
    -n true /bin/true -n cat "cat $input.bin" -n help "$qordext" >/dev/null 2>"$input.err" ||
    { cat "$input.err" >&2; exit 1; }
  # command,mean,stddev,median,user,system,min,max (seconds)
  mean() { awk -F, -v name="$1" '$1 == name { print $2 }' "$input.csv"; }
  qm=$(mean new) pm=$(mean replacing) tm=$(mean true) cm=$(mean cat) hm=$(mean help)
  us() { awk -v s="$1" 'BEGIN { printf "%.1f us", s * 1e6 }'; }
  printf '%-28s %12s %12s %12s %12s\n' "mean wall time" "$(us "$qm")" "$(us "$pm")" "$(us "$tm")" "$(us "$cm")"
  printf '%-28s %12s %12s %12s %12s\n' "new file / other" "" "" "$(ratio "$qm" "$tm")" "$(ratio "$qm" "$cm")"
  printf '%-28s %12s %12s %12s %12s\n' "replacing / other" "" "" "$(ratio "$pm" "$tm")" "$(ratio "$pm" "$cm")"
  printf '%-28s %12s %12s\n' "help screen (no file)" "$(us "$hm")" "$(ratio "$hm" "$tm") x true"

  printf '%-28s %12s %12s %12s %12s\n' "peak resident memory (KiB)" \
    "$(rm -f out.txt; peak_kib "$qordext" "$input.bin" out.txt)" \
    "$(peak_kib "$qordext" "$input.bin" out.txt)" "$(peak_kib /bin/true)" "$(peak_kib cat "$input.bin")"
done

# The static program of the Linux tarball beside an empty program linked the
# same way (-O2 -static-pie), the floor for a program that runs no dynamic
# linker, and beside the .deb's program above.
echo
echo "== static tarball program, typical input"
(cd "$source" && cmake --preset linux-static-x86_64 -B "$source/build/bench-static" -DQORDEXT_TESTS=OFF >/dev/null)
cmake --build "$source/build/bench-static" >/dev/null
printf 'int main(void) { return 0; }\n' >empty.c
cc -O2 -static-pie empty.c -o empty-static
rm -f out.txt
s=$(instructions "$source/build/bench-static/qordext" typical.bin out.txt)
e=$(instructions ./empty-static)
rm -f out.txt
d=$(instructions "$qordext" typical.bin out.txt)
t=$(instructions /bin/true)
c=$(instructions cat typical.bin)
printf '%-28s %12s %12s %12s %12s %12s\n' "instructions per run" static "empty static" ".deb's" /bin/true cat
printf '%-28s %12s %12s %12s %12s %12s\n' "" "$s" "$e" "$d" "$t" "$c"
printf '%-28s %12s %12s %12s %12s %12s\n' "static / other" "" "$(ratio "$s" "$e")" "$(ratio "$s" "$d")" \
  "$(ratio "$s" "$t")" "$(ratio "$s" "$c")"
