#!/usr/bin/env bash
# Content search against ripgrep on a generated source-like tree (~200 MB,
# ~21,000 files). Both tools read the whole tree: a rare literal, then a
# case-insensitive regex with 50..99 matches; each on 1, 2 and all cores
# (ripgrep -j the same). Fails unless both report the same set of (file, line)
# and every thread count gives the one-thread answer, order included. Prints
# CPU and wall times (median of RUNS, the two tools alternating) and ratios.
#   bench/search_bench.sh [BUILD_DIR]
#   env: TREE (default /tmp/tarnwick-search-tree), RUNS (default 5), THREADS (default "1 2 $(nproc)")
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tree=${TREE:-/tmp/tarnwick-search-tree}
runs=${RUNS:-5}
threads=${THREADS:-"1 2 $(nproc)"}

command -v rg >/dev/null || { echo "ripgrep (rg) is needed" >&2; exit 1; }
cmake --build "$build" --target search_bench -j2 >/dev/null
python3 bench/gen_search_tree.py "$tree"

# ripgrep told to read what the search reads: the text extensions in any
# letter case, the exact names, and never the pruned folders.
rg_args=(-i --no-ignore --hidden --no-config -a -n --null --no-heading)
for e in cs js ts py json yaml yml xml csproj sln meta prefab unity asset shader cginc hlsl glsl compute \
         txt md csv tsv cfg ini env html css scss less sh bash ps1 bat cmd; do
  rg_args+=(--iglob "*.$e")
done
rg_args+=(--iglob '!.env')  # only dots before its dot: no extension
for n in README LICENSE Makefile Dockerfile .gitignore .editorconfig; do rg_args+=(-g "$n"); done
for d in .git node_modules __pycache__ Library Temp Obj Build Logs .vs bin obj Packages; do rg_args+=(-g "!$d/"); done

python3 - "$tree" "$runs" "$build/bench/search_bench" "$threads" "${rg_args[@]}" <<'EOF'
import os, resource, statistics, subprocess, sys, time

tree, runs, ours = sys.argv[1], int(sys.argv[2]), os.path.abspath(sys.argv[3])
thread_counts = [int(t) for t in sys.argv[4].split()]
rg_args = sys.argv[5:]
cases = [("rare literal", "xylophoneQuartz", 1, 99),
         ("case-insensitive regex", r"zorp_quux_[0-9a-f]{4}\b", 50, 99)]

def run(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    out = subprocess.run(cmd, cwd=tree, stdout=subprocess.PIPE, check=False)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return out, cpu, wall

def ours_hits(out):
    if out.returncode != 0:
        sys.exit(f"search_bench failed: {out.returncode}")
    return {tuple(l.split(b"\t")) for l in out.stdout.splitlines()}

def rg_hits(out):
    if out.returncode not in (0, 1):
        sys.exit(f"rg failed: {out.returncode}")
    hits = set()
    for l in out.stdout.splitlines():
        path, rest = l.split(b"\0", 1)
        hits.add((path[2:] if path.startswith(b"./") else path, rest.split(b":", 1)[0]))
    return hits

failed = False
with open("/proc/loadavg") as f:
    print(f"tree {tree}; median of {runs} runs; CPU = user + system of the process; load {f.read().split()[:3]}")
print(f"{'case':24} {'thr':>3} {'hits':>5} {'ours cpu':>9} {'rg cpu':>8} {'ratio':>6} {'ours wall':>10} {'rg wall':>8} {'ratio':>6}")
for name, pattern, low, high in cases:
    sequential = None
    for threads in thread_counts:
        ours_cmd = [ours, ".", pattern, str(threads)]
        rg_cmd = ["rg", f"-j{threads}", *rg_args, pattern, "."]
        a, _, _ = run(ours_cmd)  # warms the page cache too
        b, _, _ = run(rg_cmd)
        if sequential is None:
            sequential = a.stdout
        elif a.stdout != sequential:
            failed = True
            print(f"{name}: {threads} threads answer differently from one")
            continue
        mine, theirs = ours_hits(a), rg_hits(b)
        if mine != theirs:
            failed = True
            print(f"{name}: results differ; only ours: {sorted(mine - theirs)[:5]}; only rg: {sorted(theirs - mine)[:5]}")
            continue
        if not low <= len(mine) <= high:
            failed = True
            print(f"{name}: {len(mine)} hits, expected {low}..{high}")
            continue
        times = {"ours": ([], []), "rg": ([], [])}
        for _ in range(runs):  # alternate, so load from other work hits both alike
            for key, cmd in (("ours", ours_cmd), ("rg", rg_cmd)):
                _, cpu, wall = run(cmd)
                times[key][0].append(cpu)
                times[key][1].append(wall)
        (oc, ow), (rc, rw) = [[statistics.median(v) for v in times[k]] for k in ("ours", "rg")]
        print(f"{name:24} {threads:3} {len(mine):5} {oc:8.3f}s {rc:7.3f}s {oc / rc:6.2f} {ow:9.3f}s {rw:7.3f}s {ow / rw:6.2f}")
sys.exit(1 if failed else 0)
EOF
