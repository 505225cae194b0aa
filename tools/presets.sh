#!/bin/sh
# SPDX-License-Identifier: MIT
# The targets that tools/release.sh and .ci/run go through, as CMake lists
# them from CMakePresets.json, one a line, in the file's order:
#   tools/presets.sh workflow
#       every workflow preset: CI runs each
#   tools/presets.sh release
#       every package preset: the release's targets, each made by the
#       workflow of its name, whose steps are that target's own presets
#       (tests/presets.sh checks them)
# CMAKE names the cmake that lists them: cmake on the PATH when it is unset.
set -eu
cd "$(dirname "$0")/.."
case ${1:-} in
  workflow) kind="--workflow --list-presets" ;;
  release) kind=--list-presets=package ;;
  *)
    echo "usage: tools/presets.sh workflow|release" >&2
    exit 2
    ;;
esac
# shellcheck disable=SC2086 # two words, or one
listing=$("${CMAKE:-cmake}" $kind)
echo "$listing" | sed -n 's/^ *"\([^"]*\)".*/\1/p'
