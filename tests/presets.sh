#!/bin/sh
# SPDX-License-Identifier: MIT
# The lists of targets that tools/release.sh and .ci/run go through, as
# tools/presets.sh reads them from CMakePresets.json, are the presets that
# CMake itself finds there: CI runs every workflow preset, and the release
# makes every package preset's package, each by the workflow of its name
# whose every step is that target's own preset, the test before the package.
#   presets.sh SOURCE_DIR CMAKE
set -eu
source=$1 cmake=$2
fail() { echo "presets: $*" >&2; exit 1; }
# What CMake lists of one kind, sorted.
known() {
  # shellcheck disable=SC2086 # two words, or one
  (cd "$source" && "$cmake" $1 | sed -n 's/^ *"\([^"]*\)".*/\1/p' | sort)
}
same() { # what the scripts go through, what CMake knows, what they are
  [ -n "$1" ] || fail "no $3 listed"
  [ "$1" = "$2" ] ||
    fail "$3: the scripts go through $(echo "$1" | tr '\n' ' '), CMake knows $(echo "$2" | tr '\n' ' ')"
  [ "$(echo "$1" | uniq -d)" = "" ] || fail "$3: a name twice"
}
same "$(sh "$source/tools/presets.sh" workflow | sort)" "$(known "--workflow --list-presets")" "workflow presets"
release=$(sh "$source/tools/presets.sh" release)
same "$(echo "$release" | sort)" "$(known --list-presets=package)" "the release's workflows and the package presets"
for preset in $release; do
  steps=$(sh "$source/tools/presets.sh" steps "$preset" | tr '\n' ' ')
  [ "$steps" = "configure $preset build $preset test $preset package $preset " ] ||
    fail "the $preset workflow's steps are $steps, not its own configure, build, test and package presets"
done
echo "presets: CI runs every workflow, and the release makes every package, each by its own workflow"
