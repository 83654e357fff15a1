#!/usr/bin/env bash
# Builds and runs the change history benchmark: a 1 MB write_file over an
# existing file with and without the history, same run (goal: ratio <= 1.10).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target change_history_bench -j"${TARNWICK_JOBS:-2}" >/dev/null
"$build/bench/change_history_bench" "$@"
