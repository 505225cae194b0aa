#!/bin/sh
# SPDX-License-Identifier: MIT
# The lists of targets that tools/release.sh and .ci/run go through, as
# tools/presets.sh reads them from CMakePresets.json, are the presets that
# CMake itself finds there: every package preset, and every workflow preset,
# each once, with none missing.
#   presets.sh SOURCE_DIR CMAKE
set -eu
source=$1 cmake=$2
fail() { echo "presets: $*" >&2; exit 1; }
for kind in package workflow; do
  listed=$(sh "$source/tools/presets.sh" "$kind" | sort)
  [ -n "$listed" ] || fail "no $kind preset listed"
  if [ "$kind" = workflow ]; then option="--workflow --list-presets"; else option="--list-presets=$kind"; fi
  # shellcheck disable=SC2086 # two words, or one
  known=$(cd "$source" && "$cmake" $option | sed -n 's/^ *"\([^"]*\)".*/\1/p' | sort)
  [ "$listed" = "$known" ] ||
    fail "$kind presets: the scripts go through $(echo "$listed" | tr '\n' ' '), CMake knows $(echo "$known" | tr '\n' ' ')"
  [ "$(echo "$listed" | uniq -d)" = "" ] || fail "$kind presets: a name twice"
done
echo "presets: the release and CI go through every package and workflow preset"
