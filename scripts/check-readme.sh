#!/usr/bin/env bash
# CI: scripts/check-readme.py with a scratch HOME and settings folder, on a
# private network with nothing but loopback, so the README's fixed port 8652
# cannot clash and nothing leaves the machine. The README's own lines configure
# and build build/; scripts/setup.sh among them must find everything installed
# (no network in here).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != "--inside" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  status=0
  HOME="$work" APPDATA="$work" unshare -n sh -c 'ip link set lo up && exec "$@"' run bash "$0" --inside || status=$?
  exit "$status"
fi
exec python3 scripts/check-readme.py
