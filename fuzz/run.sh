#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the fuzz target from the seed corpus for a number of seconds (30 by
# default) and fails on any finding. New inputs go to a scratch folder, so the
# shipped corpus stays as it is.
#   fuzz/run.sh [SECONDS]
set -eu
seconds=${1:-30}
source=$(cd "$(dirname "$0")/.." && pwd)
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$source/build/fuzz/findings"
"$source/build/fuzz/export_fuzz" -max_len=4000 -max_total_time="$seconds" \
  -print_final_stats=1 -artifact_prefix="$source/build/fuzz/findings/" \
  "$scratch" "$source/fuzz/corpus"
