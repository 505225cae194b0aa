#!/bin/sh
# SPDX-License-Identifier: MIT
# What CMakePresets.json lists, read as JSON, not from CMake's listing of it:
# the one list of targets that tools/release.sh and .ci/run go through.
#   tools/presets.sh configure|build|test|package|workflow
#       the presets of that kind, one a line, in the file's order, hidden
#       ones left out
#   tools/presets.sh release
#       the workflows that end in making a package: the release's targets
#   tools/presets.sh steps WORKFLOW
#       that workflow's steps, one a line: the step's kind, then its preset
set -eu
file=$(cd "$(dirname "$0")/.." && pwd)/CMakePresets.json
python3 - "$file" "$@" <<'PYTHON'
import json
import sys

presets = json.load(open(sys.argv[1]))
kind = sys.argv[2]
if kind == "release":
    for workflow in presets["workflowPresets"]:
        if workflow["steps"][-1]["type"] == "package":
            print(workflow["name"])
elif kind == "steps":
    for workflow in presets["workflowPresets"]:
        if workflow["name"] == sys.argv[3]:
            for step in workflow["steps"]:
                print(step["type"], step["name"])
else:
    for preset in presets[kind + "Presets"]:
        if not preset.get("hidden", False):
            print(preset["name"])
PYTHON
