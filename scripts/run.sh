#!/usr/bin/env bash
# Builds the desktop program (Release, in build-release/) and starts it.
# Installs what the build needs on the first run; later runs rebuild only what
# changed. It needs a display; without one use `xvfb-run -a scripts/run.sh`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/lib/release-build.sh
release_build
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
  echo "run.sh: no display; start it under Xvfb with: xvfb-run -a scripts/run.sh" >&2
  exit 1
fi
exec "$release_dir/src/desktop/tarnwick-agent" "$@"
