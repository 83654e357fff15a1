#!/usr/bin/env bash
# Builds the desktop program and starts it (needs a display; under Xvfb use
# `xvfb-run -a scripts/run.sh`).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF >/dev/null
cmake --build build-release -j "$(nproc)"
exec build-release/src/desktop/tarnwick-agent "$@"
