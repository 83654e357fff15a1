#!/usr/bin/env bash
# Builds the project and runs every test.
#   scripts/test.sh             normal build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/,
#                               then every fuzz target for a short while (scripts/fuzz.sh)
#   scripts/test.sh --windows   the core and its tests built for Windows, run under Wine (build-windows/)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--windows" ]; then
  exec bash scripts/test-windows.sh
fi

bash scripts/setup.sh

dir=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  flags=(-DCMAKE_BUILD_TYPE=Debug -DTARNWICK_WERROR=ON -DTARNWICK_SANITIZE=ON -DTARNWICK_BUILD_BENCH=OFF)
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0"
  export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi

cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "${TARNWICK_JOBS:-$(nproc)}"
bash scripts/with-keyring.sh ctest --test-dir "$dir" --output-on-failure -j "${TARNWICK_JOBS:-$(nproc)}"
if [ "${1:-}" = "--sanitize" ]; then
  bash scripts/fuzz.sh
fi
