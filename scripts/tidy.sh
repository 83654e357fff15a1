#!/usr/bin/env bash
# clang-tidy over the project's sources (.clang-tidy names the checks), using
# the compile commands of a configured build folder (default: build).
#   scripts/tidy.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -f "$build/compile_commands.json" ] || { echo "configure $build first (scripts/test.sh does)" >&2; exit 2; }
# The Windows halves of platform pairs are not in this build's commands.
mapfile -t files < <(git ls-files 'src/*.cpp' | grep -v '_win\.cpp$')
run-clang-tidy-14 -quiet -p "$build" -j "${TARNWICK_JOBS:-$(nproc)}" "${files[@]/#/$PWD/}" >"$build/tidy.log" 2>&1 || {
  grep -E 'warning:|error:' "$build/tidy.log" | sort -u
  echo "clang-tidy found problems (full output: $build/tidy.log)" >&2
  exit 1
}
echo "clang-tidy: ${#files[@]} files clean"
