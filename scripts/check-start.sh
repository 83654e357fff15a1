#!/usr/bin/env bash
# CI: builds what scripts/run.sh builds (warnings as errors when
# TARNWICK_WERROR=ON), then runs scripts/run.sh itself on the offscreen
# platform with a private settings folder. The program must be running 5 s
# later; it is then ended by its process id. Prints how long the second,
# nothing-to-build run took to reach the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/lib/release-build.sh
release_build

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; fi
  rm -rf "$work"
}
trap cleanup EXIT

program=$(realpath "$release_dir/src/desktop/tarnwick-agent")
start=$(date +%s.%N)
APPDATA="$work" HOME="$work" QT_QPA_PLATFORM=offscreen bash scripts/run.sh &
pid=$!
# run.sh ends in exec, so the same process becomes the program.
reached=
for _ in $(seq 600); do
  if [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program" ]; then
    reached=$(date +%s.%N)
    break
  fi
  sleep 0.05
done
sleep 5
if ! kill -0 "$pid" 2>/dev/null; then
  status=0
  wait "$pid" || status=$?
  pid=
  echo "check-start: scripts/run.sh ended early (status $status)" >&2
  exit 1
fi
if [ -z "$reached" ] || [ "$(readlink "/proc/$pid/exe")" != "$program" ]; then
  echo "check-start: scripts/run.sh did not start $program within 30 s" >&2
  exit 1
fi
kill -TERM "$pid"
wait "$pid" || true
pid=
echo "check-start: the program ran 5 s; scripts/run.sh with nothing to build reached it in $(awk "BEGIN { printf \"%.2f\", $reached - $start }") s"
