#!/usr/bin/env bash
# Runs a command in a private D-Bus session with an unlocked throw-away
# gnome-keyring, under a temporary HOME, so tests never touch the user's own
# secrets or settings.
set -euo pipefail
tmp_home=$(mktemp -d)
runtime=$(mktemp -d)
chmod 700 "$runtime"
cleanup() { rm -rf "$tmp_home" "$runtime"; }
trap cleanup EXIT
export HOME="$tmp_home" XDG_RUNTIME_DIR="$runtime"
unset APPDATA DBUS_SESSION_BUS_ADDRESS
dbus-run-session -- sh -c '
  printf %s throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
  exec "$@"' run "$@"
