#!/usr/bin/env bash
# Builds and runs the window's log benchmark (resident memory around 20,000
# requests from the reference server, resize time with the log full), on the
# offscreen platform with a private secret store. Takes about half a minute.
#   bench/run_window_log_bench.sh [build-dir] [requests]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
[ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target window_log_bench -j"${TARNWICK_JOBS:-2}" >/dev/null
bash scripts/with-keyring.sh "$dir/bench/window_log_bench" "$@"
