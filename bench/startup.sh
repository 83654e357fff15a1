#!/usr/bin/env bash
# Start-up figures of the desktop program under Xvfb, with a private keyring:
# time from process start until the main window is mapped, and resident memory
# after 2 s idle, for 20 workspaces against an empty settings file measured in
# the same run (the baseline).
#   bench/startup.sh            (RUNS=5 by default; BUILD_DIR=build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${RUNS:-5}

if [ "${1:-}" != "--inside" ]; then
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target tarnwick-agent -j2 >/dev/null
  exec bash scripts/with-keyring.sh xvfb-run -a -s "-screen 0 1024x768x24" \
    env BUILD_DIR="$build" RUNS="$runs" bash "$0" --inside
fi

binary="$PWD/$build/src/desktop/tarnwick-agent"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

settings() {  # settings folder with N workspaces (tokens in the file, as after a first start)
  local dir="$work/$1" i entries=""
  mkdir -p "$dir/Tarnwick"
  for ((i = 0; i < $1; i++)); do
    entries+="${entries:+,}{\"name\": \"工作区 $i\", \"server\": \"ws://localhost:8652/agent\", \"token\": \"token-$i\", \"workspace\": \"/srv/项目/$i\"}"
  done
  [ "$1" -gt 0 ] && echo "{\"workspaces\": [$entries], \"mcp_servers\": [{\"name\": \"m\", \"url\": \"http://localhost:9000/mcp\"}]}" >"$dir/Tarnwick/workspaces.json"
  echo "$dir"
}

measure() {  # prints "milliseconds rss_kB"
  local start end pid rss
  start=$(date +%s%N)
  APPDATA="$1" "$binary" >/dev/null 2>&1 &
  pid=$!
  until [ -n "$(xdotool search --onlyvisible --name '^Tarnwick Local Agent$' 2>/dev/null)" ]; do sleep 0.002; done
  end=$(date +%s%N)
  sleep 2
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$(((end - start) / 1000000)) $rss"
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

declare -A ms kb
for n in 0 20; do
  dir=$(settings "$n")
  measure "$dir" >/dev/null  # warm the file and font caches
  results=$(for ((r = 0; r < runs; r++)); do measure "$dir"; done)
  ms[$n]=$(cut -d' ' -f1 <<<"$results" | median)
  kb[$n]=$(cut -d' ' -f2 <<<"$results" | median)
done

printf '%-12s %22s %16s\n' workspaces "start to window (ms)" "idle RSS (MB)"
for n in 0 20; do
  printf '%-12s %22s %16.1f\n' "$n" "${ms[$n]}" "$(awk "BEGIN {print ${kb[$n]} / 1024}")"
done
awk "BEGIN {printf \"ratio 20/0:  time %.2f, memory %.2f   (median of $runs runs)\n\", ${ms[20]} / ${ms[0]}, ${kb[20]} / ${kb[0]}}"
