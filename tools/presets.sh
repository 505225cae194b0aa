#!/bin/sh
# SPDX-License-Identifier: MIT
# The names of the presets of one kind in CMakePresets.json, one a line, in
# the file's order, hidden ones left out: the one list of targets that
# tools/release.sh (package presets) and .ci/run (workflow presets) go
# through. Read as JSON, not from CMake's listing of them.
#   tools/presets.sh configure|build|test|package|workflow
set -eu
file=$(cd "$(dirname "$0")/.." && pwd)/CMakePresets.json
python3 - "$file" "$1" <<'PYTHON'
import json
import sys

presets = json.load(open(sys.argv[1]))[sys.argv[2] + "Presets"]
for preset in presets:
    if not preset.get("hidden", False):
        print(preset["name"])
PYTHON
