#!/usr/bin/env bash
# Builds and runs the command benchmark: run_command("true") against a bare
# posix_spawn of /bin/sh -c true and waitpid, both in turn in the same run.
# Prints the medians and their ratio (goal: at most 1.1).
#   bench/run_command_bench.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
[ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target command_bench -j2 >/dev/null
"$dir/bench/command_bench"
