#!/usr/bin/env bash
# Builds and runs the file operations benchmark and prints each measurement
# against its baseline from the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target file_operations_bench -j2 >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/file_operations_bench" --benchmark_repetitions="${REPETITIONS:-5}" \
  --benchmark_report_aggregates_only=true --benchmark_out="$out" --benchmark_out_format=json "$@"
python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0}
real = {r["run_name"]: r["real_time"] * scale[r["time_unit"]] for r in runs if r.get("aggregate_name") == "median"}
cpu = {r["run_name"]: r["cpu_time"] * scale[r["time_unit"]] for r in runs if r.get("aggregate_name") == "median"}
pairs = [("BM_ReadWholeText", "BM_RawReadCountLineFeeds"),
         ("BM_ReadFirstPage", "BM_RawReadCountLineFeeds"),
         ("BM_ReadFirstPage", "BM_ReadFirstPageNoIndex"),
         ("BM_ReadPageFromTheMiddle", "BM_ReadFirstPage"),
         ("BM_ReadFirstPageAgain", "BM_ReadFirstPage"),
         ("BM_ListFolder", "BM_ReaddirAndStat"),
         ("BM_ReaddirAndStatOnFourThreads/real_time", "BM_ReaddirAndStat"),
         ("BM_ReaddirAndStatxTypeAndSize", "BM_ReaddirAndStat")]
# CPU time (user + system of the thread) is steadier than wall time on a busy machine.
print()
print(f"{'median of runs':26} {'wall ms':>9} {'baseline':>9} {'ratio':>6} {'cpu ms':>9} {'baseline':>9} {'ratio':>6}")
for name, base in [p for p in pairs if p[0] in real and p[1] in real]:
    print(f"{name.removesuffix('/real_time'):26} {real[name]:9.2f} {real[base]:9.2f} {real[name] / real[base]:6.2f}"
          f" {cpu[name]:9.2f} {cpu[base]:9.2f} {cpu[name] / cpu[base]:6.2f}")
print(f"baselines: {pairs[0][1]} for the whole read and the first page, {pairs[1][0]} (the page of a file"
      f" not seen before) for later pages (goal: at most 1 ms), {pairs[5][1]} for the listing and for the"
      f" two ways below it that list_dir does not take (on four threads the CPU column is the listing thread's only)")
PY
