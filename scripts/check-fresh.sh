#!/usr/bin/env bash
# CI: the README's routes on a fresh Debian 12 machine (a fresh root from
# scripts/lib/fresh-root.sh, holding this clone's files and nothing else):
#   - without root or sudo, scripts/setup.sh names what it needs at once;
#   - scripts/package.sh installs what it needs and builds the package, which
#     it leaves in this clone's root for scripts/check-package.sh to install
#     into another fresh root;
#   - scripts/check-readme.sh runs the README's reference-server and headless
#     blocks there, in order, from configuring build/ on;
#   - scripts/check-start.sh starts the window program as the README says,
#     on the offscreen platform and with scripts/run.sh --xvfb.
# Prints the time of each.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh debootstrap
source scripts/lib/fresh-root.sh
trap fresh_root_cleanup EXIT
fresh_root

# The clone's files as a fresh checkout has them (tracked, and new ones not
# ignored), no build folders.
mkdir "$root/src"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -C "$root/src" -xf -
chmod 755 "$root/src"

step() {
  local name=$1 start=$SECONDS
  shift
  if ! "$@" >"$root/tmp/step.log" 2>&1; then
    tail -n 60 "$root/tmp/step.log" >&2
    echo "check-fresh: $name failed" >&2
    exit 1
  fi
  echo "check-fresh: $name: $((SECONDS - start)) s"
}

# As a user without root or sudo (minbase has no sudo).
start=$SECONDS
status=0
chroot --userspec=65534:65534 "$root" env -i PATH=/usr/bin:/bin HOME=/tmp bash /src/scripts/setup.sh \
  >"$root/tmp/nobody.log" 2>&1 || status=$?
if [ "$status" -ne 1 ] || ! grep -q 'needs root or sudo' "$root/tmp/nobody.log" ||
  ! grep -q 'apt-get install --no-install-recommends .*cmake' "$root/tmp/nobody.log"; then
  cat "$root/tmp/nobody.log" >&2
  echo "check-fresh: without root or sudo setup.sh gave status $status and did not name what it needs" >&2
  exit 1
fi
echo "check-fresh: without root or sudo, setup.sh said what it needs: $((SECONDS - start)) s"

jobs=${TARNWICK_JOBS:-$(nproc)}
in_src() { in_root env TARNWICK_JOBS="$jobs" ${TARNWICK_WERROR:+TARNWICK_WERROR=$TARNWICK_WERROR} sh -c 'cd /src && exec "$@"' run "$@"; }
step "scripts/package.sh (installs everything, builds the Release configuration)" in_src bash scripts/package.sh
step "scripts/check-readme.sh (configures build/, builds the two programs, runs them)" in_src bash scripts/check-readme.sh
step "scripts/check-start.sh" in_src bash scripts/check-start.sh

rm -f tarnwick-agent_*.deb
cp "$root"/src/tarnwick-agent_*.deb .
echo "check-fresh: the README's routes ran on a fresh Debian 12; $(ls tarnwick-agent_*.deb) made there"
