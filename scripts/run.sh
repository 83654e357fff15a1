#!/usr/bin/env bash
# Builds the desktop program (Release, in build-release/) and starts it.
# Installs what the build needs on the first run; later runs rebuild only what
# changed. It needs a display: without one, `scripts/run.sh --xvfb` starts it
# on a virtual one (Xvfb, installed with the rest). Other arguments go to the
# program.
set -euo pipefail
cd "$(dirname "$0")/.."
xvfb=
if [ "${1:-}" = "--xvfb" ]; then
  xvfb=1
  shift
fi
# Told before minutes of installing and building, not after.
if [ -z "$xvfb" ] && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
  echo "run.sh: no display; start it on a virtual one with: scripts/run.sh --xvfb" >&2
  exit 1
fi
bash scripts/setup.sh
source scripts/lib/release-build.sh
release_build
program="$release_dir/src/desktop/tarnwick-agent"
if [ -n "$xvfb" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$program" "$@"
fi
exec "$program" "$@"
