#!/bin/sh
# Installs the build into a fresh folder and makes its packages, then checks
# that each holds the program (and on Linux the man page) where it belongs.
#   packaging.sh linux|windows BUILD_DIR SOURCE_DIR
set -eu
platform=$1 build=$2 source=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "packaging: $*" >&2; exit 1; }
holds() { grep -q -- "$2" "$1" || fail "$1 lacks $2"; }

cmake --install "$build" --prefix "$work/root" >/dev/null
cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >/dev/null

case $platform in
linux)
  [ -x "$work/root/bin/qordext" ] || fail "no bin/qordext"
  [ -f "$work/root/share/man/man1/qordext.1" ] || fail "no share/man/man1/qordext.1"
  # The installed program converts the sample as the build tree's does.
  cp "$source/examples/sample.bin" "$work/sample.bin"
  (cd "$work" && ./root/bin/qordext sample.bin sample.txt >/dev/null)
  cmp "$work/sample.txt" "$source/examples/sample.txt"
  # The man page renders without a single complaint.
  warnings=$(groff -man -Tutf8 -ww -z "$work/root/share/man/man1/qordext.1" 2>&1)
  [ -z "$warnings" ] || fail "man page: $warnings"

  deb=$(ls "$work"/packages/qordext_*.deb) || fail "no .deb"
  dpkg-deb -c "$deb" >"$work/deb.txt"
  holds "$work/deb.txt" ' ./usr/bin/qordext$'
  holds "$work/deb.txt" ' ./usr/share/man/man1/qordext.1'
  dpkg-deb -f "$deb" Package Depends >"$work/control.txt"
  holds "$work/control.txt" '^Package: qordext$'
  holds "$work/control.txt" '^Depends: libc6'

  tgz=$(ls "$work"/packages/qordext-*-Linux-*.tar.gz) || fail "no .tar.gz"
  tar -tzf "$tgz" >"$work/tgz.txt"
  holds "$work/tgz.txt" '/bin/qordext$'
  holds "$work/tgz.txt" '/share/man/man1/qordext.1$'
  ;;
windows)
  [ -f "$work/root/bin/qordext.exe" ] || fail "no bin/qordext.exe"
  zip=$(ls "$work"/packages/qordext-*-Windows-*.zip) || fail "no .zip"
  (cd "$work" && cmake -E tar tf "$zip") >"$work/zip.txt"
  holds "$work/zip.txt" '/bin/qordext.exe$'
  ;;
*) fail "unknown platform $platform" ;;
esac
echo "packaging: $platform install and packages hold what they should"
