#!/usr/bin/env bash
# Builds every libFuzzer target (clang with ASan/UBSan, in build-fuzz/) and
# runs each from its corpus in fuzz/corpus/NAME/ for a bounded time:
# TARNWICK_FUZZ_SECONDS in all (default 45), shared between the targets.
# Inputs the fuzzer finds go to a scratch folder, so the tree stays as it is;
# an input that crashes a target is kept in build-fuzz/crashes/ and fails the
# run. As root the targets run as nobody: they work on real files.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

dir=build-fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DTARNWICK_FUZZ=ON \
  -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" --target fuzz_targets -j "${TARNWICK_JOBS:-$(nproc)}"
mapfile -t targets < <(grep . "$dir/fuzz-targets.txt")
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets" >&2; exit 1; }
seconds=$(( ${TARNWICK_FUZZ_SECONDS:-45} / ${#targets[@]} ))
[ "$seconds" -ge 1 ] || seconds=1

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
as_runner=()
if [ "$(id -u)" -eq 0 ]; then
  chown 65534:65534 "$scratch"
  as_runner=(setpriv --reuid=65534 --regid=65534 --clear-groups --reset-env)
fi

mkdir -p "$dir/crashes"
status=0
for target in "${targets[@]}"; do
  corpus="fuzz/corpus/$target"
  [ -d "$corpus" ] || { echo "fuzz: $target has no corpus in $corpus" >&2; exit 1; }
  found="$scratch/$target"
  "${as_runner[@]}" mkdir "$found"
  start=$SECONDS
  if "${as_runner[@]}" env TMPDIR="$scratch" ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$PWD/$dir/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$found/" "$found" "$PWD/$corpus" >"$scratch/$target.log" 2>&1; then
    echo "fuzz: $target: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$scratch/$target.log" |
      grep -o '[0-9]*$') runs in $((SECONDS - start)) s, no failure"
  else
    status=1
    tail -n 40 "$scratch/$target.log" >&2
    cp "$found"/crash-* "$found"/leak-* "$found"/timeout-* "$found"/oom-* "$dir/crashes/" 2>/dev/null || true
    echo "fuzz: $target FAILED; its input is in $dir/crashes/" >&2
  fi
done
exit "$status"
