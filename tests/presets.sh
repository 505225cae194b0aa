#!/bin/sh
# SPDX-License-Identifier: MIT
# What CMake does not check of the release's targets, the package presets
# as tools/presets.sh lists them: that each is made by the workflow of its
# name, and that the workflow's steps are that target's own configure,
# build, test and package presets, in turn. tools/release.sh runs the
# workflow, or with --no-tests those presets but the test.
#   presets.sh SOURCE_DIR CMAKE
set -eu
source=$1
CMAKE=$2
export CMAKE
fail() { echo "presets: $*" >&2; exit 1; }
release=$(sh "$source/tools/presets.sh" release)
[ -n "$release" ] || fail "CMakePresets.json has no package preset"
for preset in $release; do
  steps=$(python3 - "$source/CMakePresets.json" "$preset" <<'PYTHON'
import json
import sys

for workflow in json.load(open(sys.argv[1]))["workflowPresets"]:
    if workflow["name"] == sys.argv[2]:
        print(" ".join(step["type"] + " " + step["name"] for step in workflow["steps"]))
PYTHON
  )
  [ "$steps" = "configure $preset build $preset test $preset package $preset" ] ||
    fail "the $preset package is made by no workflow of its name whose steps are its own configure, build, test and package presets${steps:+: its steps are $steps}"
done
echo "presets: the release makes every package, each by its own workflow"
