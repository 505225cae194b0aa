#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build into a fresh folder and makes its packages, then checks
# that each holds what it should, where it belongs, and that the .deb passes
# lintian without an error or a warning.
# ARCHITECTURE is the .deb's for Linux (the processor for the static
# tarball's build), the processor for Windows, "-" for DOS; EMULATOR the
# command that runs the program where the build machine cannot (a Linux
# cross build, Wine), or for DOS the launcher that runs QORDEXT.COM.
#   packaging.sh linux|windows|dos BUILD_DIR SOURCE_DIR VERSION [ARCHITECTURE [EMULATOR...]]
set -eu
platform=$1 build=$2 source=$3 version=$4
architecture=${5:-}
shift $(($# < 5 ? $# : 5))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "packaging: $*" >&2; exit 1; }
# A manual is a page a user reads in a few minutes, as cp(1) is: FILE, the
# manual as it shows at 80 columns, holds at most this many lines.
ManualLines=160
short_manual() {
  lines=$(wc -l <"$1")
  [ "$lines" -le "$ManualLines" ] || fail "$2 is $lines lines at 80 columns, more than $ManualLines"
}
holds() { grep -q -- "$2" "$1" || fail "$1 lacks $2"; }
# The file list $1 is exactly the lines of $2, in any order.
lists() {
  sort "$1" >"$1.sorted"
  printf '%s\n' "$2" | sort >"$1.expected"
  cmp -s "$1.sorted" "$1.expected" || fail "$1 holds $(tr '\n' ' ' <"$1.sorted")"
}

# The Windows and DOS zips' texts for people: ASCII only, CR LF line ends,
# no Markdown heading, no line past 79 columns (an 80-column console wraps
# it); and MANUAL.TXT is qordext(1), the man page the .deb installs, rendered
# as the manual of SYSTEM (groff's register QS: 1 Windows, 2 DOS), which
# speaks of nothing that only Linux has.
#   plain_texts FOLDER SYSTEM
plain_texts() {
  folder=$1
  for file in "$folder/README.TXT" "$folder/MANUAL.TXT"; do
    if LC_ALL=C grep -q "[^ -~	$(printf '\r')]" "$file"; then fail "$file holds more than ASCII"; fi
    if grep -q '^#' "$file"; then fail "$file has a Markdown heading"; fi
    wide=$(tr -d '\r' <"$file" | awk 'length > 79 { print FNR ": " $0; exit }')
    [ -z "$wide" ] || fail "$file: line $wide is wider than 79 columns"
  done
  crlf_only "$folder/README.TXT" "$folder/MANUAL.TXT"
  LC_ALL=C groff -man -Tascii -P-cbou "-rQS=$2" "$build/qordext.1" | sed 's/$/\r/' >"$work/manual.expected"
  cmp -s "$folder/MANUAL.TXT" "$work/manual.expected" ||
    fail "$folder/MANUAL.TXT is not qordext.1 rendered for system $2"
  for linux in set-user-ID /proc O_EXCL SIGHUP chattr 'qordext-textconv(1)'; do
    if grep -qF -- "$linux" "$folder/MANUAL.TXT"; then fail "$folder/MANUAL.TXT speaks of $linux"; fi
  done
  short_manual "$folder/MANUAL.TXT" "$folder/MANUAL.TXT"
  # Plain text, as a Windows or DOS user reads it: no man page's header.
  if grep -q 'QORDEXT(1)' "$folder/MANUAL.TXT"; then fail "$folder/MANUAL.TXT is laid out as a man page"; fi
}

# DOS and Windows text files: every line of each FILE ends with CR LF.
crlf_only() {
  cr=$(printf '\r')
  for file in "$@"; do
    lines=$(tr -cd '\n' <"$file" | wc -c)
    crlf=$(grep -c "$cr\$" "$file" || true)
    if [ "$lines" -eq 0 ] || [ "$lines" != "$crlf" ]; then fail "$file: $crlf of $lines lines end in CR LF"; fi
  done
}

cmake --install "$build" --prefix "$work/root" >/dev/null
cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >/dev/null
# The packages this build makes, as CMake wrote them down for CPack.
generators=$(sed -n 's/^set(CPACK_GENERATOR "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$generators" ] || fail "$build/CPackConfig.cmake names no generator"

case $platform in
linux)
  [ -x "$work/root/bin/qordext" ] || fail "no bin/qordext"
  [ -f "$work/root/share/man/man1/qordext.1.gz" ] || fail "no share/man/man1/qordext.1.gz"
  [ -x "$work/root/bin/qordext-textconv" ] || fail "no bin/qordext-textconv"
  # The installed program converts the sample as the build tree's does.
  cp "$source/examples/sample.bin" "$work/sample.bin"
  (cd "$work" && "$@" ./root/bin/qordext sample.bin sample.txt >/dev/null)
  cmp "$work/sample.txt" "$source/examples/sample.txt"
  # The README's example, from the package: its sample converts to the text
  # beside it.
  examples="$work/root/share/doc/qordext/examples"
  (cd "$work" && "$@" ./root/bin/qordext "$examples/sample.bin" example.txt >/dev/null)
  cmp "$work/example.txt" "$examples/sample.txt" || fail "the package's sample is not its text"
  # Both man pages render without a single complaint, with the version in
  # their footers.
  for page in qordext qordext-textconv; do
    zcat "$work/root/share/man/man1/$page.1.gz" >"$work/$page.1"
    warnings=$(groff -man -Tutf8 -ww -z "$work/$page.1" 2>&1)
    [ -z "$warnings" ] || fail "$page.1: $warnings"
    holds "$work/$page.1" "^\.TH [A-Z-]* 1 \"[0-9-]*\" \"qordext $version\""
  done
  # The man page as man shows it at 80 columns (groff's 78-column lines
  # where man is not installed): short, and naming no system call.
  if command -v man >/dev/null 2>&1; then
    MANWIDTH=80 man -l "$work/qordext.1" >"$work/qordext.80" 2>/dev/null
  else
    LC_ALL=C groff -man -Tascii -P-cbou "$work/qordext.1" >"$work/qordext.80"
  fi
  short_manual "$work/qordext.80" "qordext(1)"
  if grep -n -w -E 'O_TMPFILE|O_EXCL|linkat|renameat|statx|fsync|syncfs|flock|fallocate|EXDEV|EBUSY|ENOENT|ENOSPC|EDQUOT|EFBIG|EIO|EPERM|EACCES' \
    "$work/qordext.80" >"$work/calls.txt"; then
    fail "qordext(1) names system calls: $(cat "$work/calls.txt")"
  fi

  case ";$generators;" in
  *";TGZ;"*)
    # The static program for any Linux: no dynamic section at all, and the
    # same tree as the .deb's under one folder.
    if readelf -d "$work/root/bin/qordext" | grep -q NEEDED; then
      fail "the tarball's program needs shared libraries: $(readelf -d "$work/root/bin/qordext" | grep NEEDED)"
    fi
    # The same hardening as the .deb's, read from the build's unstripped
    # program (hardening-check reads a dynamic program's imports): stack
    # protector and fortified calls linked in, read-only relocations, and
    # position independence with its relocations bound at start-up, but on
    # 32-bit ARM, whose C library has no start file for that: a plain static
    # program has nothing to bind.
    readelf -s -W "$build/qordext" >"$work/symbols.txt"
    holds "$work/symbols.txt" ' __stack_chk_fail$'
    holds "$work/symbols.txt" ' __printf_chk$'
    readelf -l -d -h -W "$build/qordext" >"$work/headers.txt"
    holds "$work/headers.txt" 'GNU_RELRO'
    case $architecture in
    arm*) holds "$work/headers.txt" 'Type: *EXEC' ;;
    *)
      holds "$work/headers.txt" 'Type: *DYN'
      holds "$work/headers.txt" 'BIND_NOW'
      ;;
    esac
    tgz="$work/packages/qordext-$version-linux-$architecture.tar.gz"
    [ -f "$tgz" ] || fail "no $(basename "$tgz")"
    tar -tzf "$tgz" | sed -n 's|^[^/]*/||p' | grep -v '/$' | sed '/^$/d' >"$work/tgz.txt"
    lists "$work/tgz.txt" "bin/qordext
bin/qordext-textconv
share/man/man1/qordext.1.gz
share/man/man1/qordext-textconv.1.gz
share/doc/qordext/README.md
share/doc/qordext/LICENSE
share/doc/qordext/copyright
share/doc/qordext/changelog.gz
share/doc/qordext/examples/sample.bin
share/doc/qordext/examples/sample.txt"
    tar -tzf "$tgz" | grep -qv "^qordext-$version-linux-$architecture/" &&
      fail "the tarball holds more than its folder qordext-$version-linux-$architecture/"
    echo "packaging: linux install and packages hold what they should"
    exit 0
    ;;
  esac
  # Debian's standard hardening, as hardening-check (devscripts) sees it.
  # No Debian 12 program shows control-flow protection: the C library's start
  # files carry no marking.
  command -v hardening-check >/dev/null 2>&1 ||
    fail "hardening-check is missing (apt-get install devscripts)"
  hardening-check --nocfprotection "$work/root/bin/qordext" >"$work/hardening.txt" ||
    fail "hardening-check: $(cat "$work/hardening.txt")"
  # The .deb depends on the C library that the program's newest symbol
  # version asks for.
  needed=$(readelf --dyn-syms -W "$work/root/bin/qordext" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' |
    sort -t. -k1,1n -k2,2n | tail -n 1)
  [ -n "$needed" ] || fail "the program names no GLIBC symbol version"

  deb="$work/packages/qordext_${version}_$architecture.deb"
  [ -f "$deb" ] || fail "no $(basename "$deb")"
  dpkg-deb -c "$deb" >"$work/deb.txt"
  awk '$NF !~ /\/$/ { print $NF }' "$work/deb.txt" >"$work/deb-files.txt"
  lists "$work/deb-files.txt" "./usr/bin/qordext
./usr/bin/qordext-textconv
./usr/share/man/man1/qordext.1.gz
./usr/share/man/man1/qordext-textconv.1.gz
./usr/share/doc/qordext/README.md
./usr/share/doc/qordext/LICENSE
./usr/share/doc/qordext/copyright
./usr/share/doc/qordext/changelog.gz
./usr/share/doc/qordext/examples/sample.bin
./usr/share/doc/qordext/examples/sample.txt"
  owners=$(awk '{ print $2 }' "$work/deb.txt" | sort -u)
  [ "$owners" = root/root ] || fail "the .deb holds files owned by $owners"
  dpkg-deb -f "$deb" Package Version Architecture Depends Maintainer >"$work/control.txt"
  holds "$work/control.txt" '^Package: qordext$'
  holds "$work/control.txt" "^Architecture: $architecture\$"
  holds "$work/control.txt" "^Depends: libc6 (>= $needed)\$"
  holds "$work/control.txt" "^Version: $version\$"
  command -v lintian >/dev/null 2>&1 || fail "lintian is missing (apt-get install lintian)"
  lintian --fail-on error,warning "$deb" 2>/dev/null >"$work/lintian.txt" ||
    fail "lintian: $(cat "$work/lintian.txt")"

  ;;
windows)
  for file in qordext.exe README.TXT LICENSE.TXT MANUAL.TXT qordext-textconv SAMPLE.BIN SAMPLE.TXT; do
    [ -f "$work/root/$file" ] || fail "no $file at the top of the install"
  done
  plain_texts "$work/root" 1
  # Its README names this zip, not the other processor's.
  holds "$work/root/README.TXT" "qordext-$version-windows-$architecture\.zip"
  # The example, under Wine: the sample converts to the text beside it.
  (cd "$work/root" && "$@" qordext.exe SAMPLE.BIN example.txt >/dev/null)
  cmp -s "$work/root/example.txt" "$work/root/SAMPLE.TXT" || fail "the zip's sample is not its text"
  rm "$work/root/example.txt"
  zip="$work/packages/qordext-$version-windows-$architecture.zip"
  [ -f "$zip" ] || fail "no $(basename "$zip")"
  (cd "$work" && cmake -E tar tf "$zip") >"$work/zip.txt"
  folder="qordext-$version-windows-$architecture"
  lists "$work/zip.txt" "$folder/qordext.exe
$folder/README.TXT
$folder/LICENSE.TXT
$folder/MANUAL.TXT
$folder/qordext-textconv
$folder/SAMPLE.BIN
$folder/SAMPLE.TXT"
  crlf_only "$work/root/README.TXT" "$work/root/LICENSE.TXT"
  # Address space randomization (with 64-bit entropy on x64), and no code
  # run from data.
  objdump -p "$work/root/qordext.exe" >"$work/headers.txt" 2>/dev/null ||
    x86_64-w64-mingw32-objdump -p "$work/root/qordext.exe" >"$work/headers.txt"
  flags="DYNAMIC_BASE NX_COMPAT"
  [ "$architecture" != x86_64 ] || flags="$flags HIGH_ENTROPY_VA"
  for flag in $flags; do
    holds "$work/headers.txt" "^[[:space:]]*$flag\$"
  done
  # The application manifest, resource type 24 (RT_MANIFEST), and what it says.
  holds "$work/headers.txt" "Entry: ID: 0x000018"
  for text in 'level="asInvoker"' '<ws2:longPathAware>true</ws2:longPathAware>' \
    '{35138b9a-5d96-4fbd-8e2d-a2440225f93a}' '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}'; do
    grep -qF -- "$text" "$work/root/qordext.exe" || fail "the manifest lacks $text"
  done
  # The version block of the Properties dialog: its strings are UTF-16.
  strings -e l "$work/root/qordext.exe" >"$work/resource.txt"
  for line in ProductName qordext FileDescription \
    "Converts Trelvane binary configuration files to text" \
    FileVersion ProductVersion "$version" LegalCopyright \
    "Copyright (c) 2026 the qordext developers"; do
    grep -qxF -- "$line" "$work/resource.txt" || fail "the version resource lacks \"$line\""
  done
  ;;
dos)
  for file in QORDEXT.COM README.TXT LICENSE.TXT MANUAL.TXT SAMPLE.BIN SAMPLE.TXT; do
    [ -f "$work/root/QORDEXT/$file" ] || fail "no QORDEXT/$file in the install"
  done
  plain_texts "$work/root/QORDEXT" 2
  # The example, in DOSBox through the launcher: the sample converts to the
  # text beside it.
  mkdir "$work/c"
  cp "$work/root/QORDEXT/SAMPLE.BIN" "$work/c/"
  (cd "$work/c" && QORDEXT_DOSBOX_PROGRAM="$work/root/QORDEXT/QORDEXT.COM" "$1" SAMPLE.BIN EXAMPLE.TXT >/dev/null)
  cmp -s "$work/c/EXAMPLE.TXT" "$work/root/QORDEXT/SAMPLE.TXT" || fail "the zip's sample is not its text"
  crlf_only "$work/root/QORDEXT/README.TXT" "$work/root/QORDEXT/LICENSE.TXT"
  size=$(wc -c <"$work/root/QORDEXT/QORDEXT.COM")
  # A .COM program, its data and its stack share one 64 KB segment.
  [ "$size" -lt 32768 ] || fail "QORDEXT.COM is $size bytes"
  zip="$work/packages/qordext-$version-dos.zip"
  [ -f "$zip" ] || fail "no $(basename "$zip")"
  (cd "$work" && cmake -E tar tf "$zip") >"$work/zip.txt"
  lists "$work/zip.txt" "QORDEXT/
QORDEXT/QORDEXT.COM
QORDEXT/README.TXT
QORDEXT/LICENSE.TXT
QORDEXT/MANUAL.TXT
QORDEXT/SAMPLE.BIN
QORDEXT/SAMPLE.TXT"
  echo "packaging: QORDEXT.COM is $size bytes"
  ;;
*) fail "unknown platform $platform" ;;
esac
echo "packaging: $platform install and packages hold what they should"
