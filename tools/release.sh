#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes every package of a release into build/release/, with SHA256SUMS
# beside them: the Linux .deb of every architecture, a static .tar.gz for
# each Linux processor (x86-64, arm64, 32-bit ARM from ARMv6, i386), the x64
# and x86 Windows zips and the DOS zip.
# Two runs on the same commit give the same bytes, whatever the folder, the
# time, the umask, the time zone, the locale or the number of build jobs:
# every time stamp is SOURCE_DATE_EPOCH (the commit's date when unset), and
# no build path reaches a file. It runs no test; CI does.
#   tools/release.sh
set -eu
source=$(cd "$(dirname "$0")/.." && pwd)
cd "$source"
fail() { echo "release: $*" >&2; exit 1; }

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
    fail "SOURCE_DATE_EPOCH is unset and $source is no git clone to take the commit's date from"
fi
export SOURCE_DATE_EPOCH
# What the tools could otherwise take from the caller.
export LC_ALL=C TZ=UTC
umask 022

release="$source/build/release"
# Made whole in a folder of its own, and named build/release only once every
# step has worked: a failed step leaves no partial release.
partial="$release.partial"
rm -rf "$release" "$partial"
mkdir -p "$partial"
trap 'rm -rf "$partial"' EXIT
# Every target that has a package preset.
presets=$(sh "$source/tools/presets.sh" package)
[ -n "$presets" ] || fail "CMakePresets.json names no package preset"
for preset in $presets; do
  build="$source/build/release-$preset"
  rm -rf "$build"
  echo "release: building $preset"
  cmake --preset "$preset" -B "$build" -DQORDEXT_TESTS=OFF >"$build.log" 2>&1 ||
    fail "configuring $preset failed: see $build.log"
  cmake --build "$build" >>"$build.log" 2>&1 || fail "building $preset failed: see $build.log"
  (cd "$build" && cpack -B "$build/packages") >>"$build.log" 2>&1 ||
    fail "packaging $preset failed: see $build.log"
  for package in "$build"/packages/*.deb "$build"/packages/*.tar.gz "$build"/packages/*.zip; do
    [ -f "$package" ] && cp "$package" "$partial/"
  done
done
(cd "$partial" && sha256sum -- *.deb *.tar.gz *.zip >SHA256SUMS) || fail "writing SHA256SUMS failed"
mv "$partial" "$release"
trap - EXIT
echo "release: made in $release, from the sources of $(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ):"
(cd "$release" && ls -l -- *)
