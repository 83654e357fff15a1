#!/usr/bin/env bash
# CI: builds what scripts/run.sh builds (warnings as errors when
# TARNWICK_WERROR=ON), then runs the README's start command itself, with a
# private settings folder: once on the offscreen platform, once as
# `scripts/run.sh --xvfb` without a display. Each time the program must be running 5 s
# later; it is then ended by its process id. Prints how long run.sh took to
# reach the program with nothing to build. Without a display and without
# --xvfb, run.sh must stop at once, before installing or building anything.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/lib/release-build.sh
release_build

work=$(mktemp -d)
launcher=
cleanup() {
  if [ -n "$launcher" ]; then pkill -KILL -P "$launcher" 2>/dev/null || true; kill -KILL "$launcher" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
program=$(realpath "$release_dir/src/desktop/tarnwick-agent")

# program_pid: the program's process id when `launcher` is the program (run.sh
# ends in exec) or its parent (xvfb-run); empty while it is not running.
program_pid() {
  local pid
  for pid in "$launcher" $(pgrep -P "$launcher" || true); do
    if [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program" ]; then
      echo "$pid"
      return
    fi
  done
}

# check NAME COMMAND...: starts COMMAND in the background and checks it.
check() {
  local name=$1 start reached= pid status
  shift
  start=$(date +%s.%N)
  APPDATA="$work" HOME="$work" "$@" &
  launcher=$!
  for _ in $(seq 600); do
    if [ -n "$(program_pid)" ]; then
      reached=$(date +%s.%N)
      break
    fi
    if ! kill -0 "$launcher" 2>/dev/null; then break; fi
    sleep 0.05
  done
  if [ -z "$reached" ]; then
    status=0
    kill -0 "$launcher" 2>/dev/null || wait "$launcher" || status=$?
    echo "check-start: $name did not start $program (status $status)" >&2
    exit 1
  fi
  sleep 5
  pid=$(program_pid)
  if [ -z "$pid" ]; then
    echo "check-start: $name ended within 5 s" >&2
    exit 1
  fi
  kill -TERM "$pid"
  wait "$launcher" || true
  launcher=
  echo "check-start: $name ran 5 s; it reached the program with nothing to build in" \
    "$(awk "BEGIN { printf \"%.2f\", $reached - $start }") s"
}

check "scripts/run.sh (offscreen)" env QT_QPA_PLATFORM=offscreen scripts/run.sh
check "scripts/run.sh --xvfb" env -u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY scripts/run.sh --xvfb

# Nothing on standard output means nothing was installed or built first.
status=0
out=$(env -u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY scripts/run.sh 2>"$work/err") || status=$?
expected="run.sh: no display; start it on a virtual one with: scripts/run.sh --xvfb"
if [ "$status" -ne 1 ] || [ -n "$out" ] || [ "$(cat "$work/err")" != "$expected" ]; then
  echo "check-start: without a display run.sh gave status $status, output '$out', errors '$(cat "$work/err")'" >&2
  exit 1
fi
echo "check-start: without a display run.sh stopped at once and said so"
