#!/usr/bin/env bash
# Builds and runs the memory benchmark: peak resident memory of a 2 GB command
# output, a search over a 1.5 GB one-line file, a 120 KB deep-path request and
# a whole read of a 300 MB file of NUL bytes, each in a child of its own, with
# an idle child as the baseline of the same run. Takes about a minute.
#   bench/run_memory_bench.sh [build-dir] [case...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
[ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target memory_bench -j2 >/dev/null
"$dir/bench/memory_bench" "$@"
