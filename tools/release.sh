#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes every package of a release into build/release/, with SHA256SUMS
# beside them: the Linux .deb of every architecture, a static .tar.gz for
# each Linux processor (x86-64, arm64, 32-bit ARM from ARMv6, i386), the x64
# and x86 Windows zips, the DOS zip and the page (one HTML file).
# Two runs on the same commit give the same bytes, whatever the folder, the
# time, the umask, the time zone, the locale or the number of build jobs:
# every time stamp is SOURCE_DATE_EPOCH (the commit's date when unset), and
# no build path reaches a file. Each package is made by its target's
# workflow preset: configure afresh, build, run every test, package.
# --no-tests leaves the tests out, neither built nor run, for a second build
# of a release whose tests have passed (CI's check that two builds agree).
# A release for users runs the DOS tests on FreeDOS too: without
# QORDEXT_FREEDOS_IMAGE it stops, unless --skip-freedos says to go on, and
# then its last lines say so.
#   tools/release.sh [--no-tests | --skip-freedos]
set -eu
source=$(cd "$(dirname "$0")/.." && pwd)
cd "$source"
fail() { echo "release: $*" >&2; exit 1; }
freedos=yes
case ${1:-} in
  "") tests=yes ;;
  --no-tests) tests=no ;;
  --skip-freedos) tests=yes freedos=no ;;
  *) fail "unknown option $1; usage: tools/release.sh [--no-tests | --skip-freedos]" ;;
esac
if [ "$tests" = yes ] && [ "$freedos" = yes ] && [ ! -f "${QORDEXT_FREEDOS_IMAGE:-}" ]; then
  fail "QORDEXT_FREEDOS_IMAGE names no FreeDOS boot floppy, and the DOS tests would skip on FreeDOS: set it, or pass --skip-freedos for a release not meant for users"
fi

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
    fail "SOURCE_DATE_EPOCH is unset and $source is no git clone to take the commit's date from"
fi
export SOURCE_DATE_EPOCH
# What the tools could otherwise take from the caller. The locale is UTF-8
# so that the tests can make file names beyond any code page, under Wine
# too; no package's bytes depend on it (the manual is rendered in C).
export LC_ALL=C.UTF-8 TZ=UTC
umask 022

release="$source/build/release"
# Made whole in a folder of its own, and named build/release only once every
# step has worked: a failed step leaves no partial release.
partial="$release.partial"
rm -rf "$release" "$partial"
mkdir -p "$partial"
trap 'rm -rf "$partial"' EXIT
# Every target that makes a package: the package presets, each made by the
# workflow of its name.
presets=$(sh "$source/tools/presets.sh" release)
[ -n "$presets" ] || fail "CMakePresets.json has no package preset"
# Makes the package of one target, by its workflow.
one() {
  preset=$1
  start=$(date +%s)
  log="$source/build/release-$preset.log"
  packages="$source/build/$preset/packages"
  rm -rf "$packages"
  if [ "$tests" = yes ]; then
    echo "release: $preset: configure, build, test, package"
    cmake --workflow --preset "$preset" --fresh >"$log" 2>&1 || fail "the $preset workflow failed: see $log"
    # The one case that stands for every FreeDOS case where they cannot run.
    if [ "$freedos" = yes ] && grep -Eq 'Test +#[0-9]+: FreeDOS \.+ *\*+Skipped' "$log"; then
      fail "the $preset workflow skipped its FreeDOS cases (see $log): pass --skip-freedos for a release not meant for users"
    fi
  else
    # The workflow's steps but its tests, which are not built either. Each
    # step is the preset of the workflow's name, as tests/presets.sh checks;
    # the preset turns the tests on again at the next configure.
    echo "release: $preset: configure, build, package"
    { cmake --preset "$preset" --fresh -DQORDEXT_TESTS=OFF && cmake --build --preset "$preset" &&
      cpack --preset "$preset"; } \
      >"$log" 2>&1 || fail "the $preset workflow, its tests left out, failed: see $log"
  fi
  made=0
  for package in "$packages"/*.deb "$packages"/*.tar.gz "$packages"/*.zip "$packages"/*.html; do
    [ -f "$package" ] || continue
    cp "$package" "$partial/" || fail "copying $package failed"
    made=$((made + 1))
  done
  [ "$made" -gt 0 ] || fail "the $preset workflow made no package in $packages"
  echo "release: $preset took $(($(date +%s) - start)) s"
}
# Three lanes side by side, one target after another in each: the Windows
# targets, whose tests wait on Wine most of their time; DOS, whose tests
# boot an emulator for each run; and every other target. Each lane is a
# process of its own: a failed target ends its lane, and the release fails
# once all are done.
lane() {
  for preset in "$@"; do one "$preset" || return 1; done
}
windows=
dos=
others=
for preset in $presets; do
  case $preset in
    windows*) windows="$windows $preset" ;;
    dos*) dos="$dos $preset" ;;
    *) others="$others $preset" ;;
  esac
done
status=0
# shellcheck disable=SC2086 # each preset an argument of its own
(lane $windows) &
windows_lane=$!
# shellcheck disable=SC2086 # each preset an argument of its own
(lane $dos) &
dos_lane=$!
# shellcheck disable=SC2086 # each preset an argument of its own
(lane $others) || status=1
wait "$windows_lane" || status=1
wait "$dos_lane" || status=1
[ "$status" = 0 ] || fail "a target's workflow failed: its log is named above"
(cd "$partial" && sha256sum -- *.deb *.tar.gz *.zip *.html >SHA256SUMS) || fail "writing SHA256SUMS failed"
mv "$partial" "$release"
trap - EXIT
echo "release: made in $release, from the sources of $(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ):"
(cd "$release" && ls -l -- *)
if [ "$tests" = no ]; then
  echo "release: no test was run (--no-tests): a second build of a tested release"
elif [ "$freedos" = no ]; then
  echo "release: the FreeDOS cases were skipped (--skip-freedos): this release is not for users"
fi
