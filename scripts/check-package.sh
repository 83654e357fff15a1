#!/usr/bin/env bash
# CI: installs the package that scripts/package.sh made (scripts/check-fresh.sh
# makes it in a fresh root) into another fresh Debian 12 root
# (scripts/lib/fresh-root.sh) with the README's `apt install
# ./tarnwick-agent_*.deb`, and runs the programs from their installed paths.
# Also checks the desktop entry and the user unit, and the README's install
# without the package from build-release/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh debootstrap desktop-file-utils

debs=(tarnwick-agent_*.deb)
[ -f "${debs[0]}" ] || { echo "check-package: no package; run scripts/package.sh first" >&2; exit 1; }
deb=${debs[0]}
echo "check-package: $deb, $(stat -c %s "$deb") bytes"

desktop-file-validate data/tarnwick-agent.desktop

# The README's install without the package, staged under a scratch folder.
staged=$(mktemp -d)
DESTDIR="$staged" cmake --install build-release >/dev/null
for file in bin/tarnwick-agent bin/tarnwick-agent-cli bin/tarnwick-devserver share/applications/tarnwick-agent.desktop \
  share/icons/hicolor/256x256/apps/tarnwick-agent.png 'lib/systemd/user/tarnwick-agent-cli@.service'; do
  [ -f "$staged/usr/local/$file" ] || { echo "check-package: cmake --install left out /usr/local/$file" >&2; exit 1; }
done
rm -rf "$staged"

source scripts/lib/fresh-root.sh
trap fresh_root_cleanup EXIT
fresh_root
cp "$deb" "$root/tmp/"

in_root apt-get update -q >/dev/null
in_root sh -c 'cd /tmp && DEBIAN_FRONTEND=noninteractive apt install -y -q --no-install-recommends ./tarnwick-agent_*.deb' \
  >"$root/tmp/install.log" 2>&1 || { cat "$root/tmp/install.log" >&2; exit 1; }
echo "check-package: apt installed $(grep -c '^Setting up ' "$root/tmp/install.log") packages with it"

for program in tarnwick-agent tarnwick-agent-cli tarnwick-devserver; do
  [ -x "$root/usr/bin/$program" ] || { echo "check-package: /usr/bin/$program missing" >&2; exit 1; }
done
in_root /usr/bin/tarnwick-agent-cli --help >/dev/null
in_root /usr/bin/tarnwick-devserver --help >/dev/null
in_root /usr/bin/tarnwick-agent-cli --version
# Loads every library the window program links, without a display.
in_root /usr/bin/tarnwick-agent --version
for file in usr/share/applications/tarnwick-agent.desktop usr/share/icons/hicolor/scalable/apps/tarnwick-agent.svg \
  usr/share/icons/hicolor/48x48/apps/tarnwick-agent.png usr/share/doc/tarnwick-agent/README.md \
  'usr/lib/systemd/user/tarnwick-agent-cli@.service'; do
  [ -f "$root/$file" ] || { echo "check-package: /$file missing" >&2; exit 1; }
done

# The user unit as the package installed it, with an instance, against the
# installed program (systemd comes after the package so that it cannot supply
# one of the package's dependencies).
in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends systemd' \
  >"$root/tmp/systemd.log" 2>&1 || { cat "$root/tmp/systemd.log" >&2; exit 1; }
in_root systemd-analyze verify '/usr/lib/systemd/user/tarnwick-agent-cli@demo.service'
# Hardened to an exposure of at most 5 (systemd-analyze counts in tenths:
# threshold 50). Offline, a user unit's analysis needs a runtime folder.
in_root sh -c 'export XDG_RUNTIME_DIR=$(mktemp -d) &&
  systemd-analyze security --offline=true --user --threshold=50 /usr/lib/systemd/user/tarnwick-agent-cli@demo.service' \
  >"$root/tmp/security.log" 2>&1 || { cat "$root/tmp/security.log" >&2; echo "check-package: the unit is not hardened enough" >&2; exit 1; }
echo "check-package: unit $(grep -o 'exposure level.*' "$root/tmp/security.log")"
echo "check-package: installed into a fresh root; the programs run"
