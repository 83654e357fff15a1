#!/usr/bin/env bash
# Builds and runs the confinement benchmark: run_command("echo x") x100 with
# and without confinement, in turn in the same run (Linux with Landlock).
# Prints the medians and their ratios (goal: at most 1.05).
#   bench/run_confined_command_bench.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
[ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target confined_command_bench -j "${TARNWICK_JOBS:-2}" >/dev/null
"$dir/bench/confined_command_bench"
