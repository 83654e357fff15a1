#!/usr/bin/env bash
# Builds and runs the activity viewer's benchmark (opening and typing into
# the filter at 10,000 and 100,000 records, against the old way measured in
# the same run) on the offscreen platform. Takes about half a minute.
#   bench/run_activity_viewer_bench.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
[ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target activity_viewer_bench -j"${TARNWICK_JOBS:-2}" >/dev/null
"$dir/bench/activity_viewer_bench"
