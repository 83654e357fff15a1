#!/usr/bin/env bash
# Builds and runs the agent benchmark: exec round trips through the real
# socket against a bare WebSocket echo in the same run (goal: file_info within
# 2x of the echo), a whole read of a 50 MB text file by the headless agent in
# a child process against the same read in this process and against the same
# answer bytes sent from memory over the same kind of socket (goals: within 2x
# and 1.2x, the agent's peak resident within 2.5x the file; AGENT_BENCH_CLI=path
# measures another agent build the same way), then 200 connect/serve/drop
# cycles with threads, file descriptors and resident memory every 20 cycles
# (goal: flat).
#   bench/run_agent_bench.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
[ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target agent_bench tarnwick-agent-cli -j2 >/dev/null
"$dir/bench/agent_bench"
