#!/usr/bin/env bash
# Installs every build, test and packaging dependency (CPack's Debian
# generator needs `file` and dpkg-shlibdeps) from Debian 12 packages, and the
# extra packages named as arguments (tools of single CI checks). Without root
# it uses sudo; with neither it names the missing packages and stops.
# Idempotent and non-interactive; skips apt entirely when all packages are present.
set -euo pipefail

PACKAGES=(
  build-essential dpkg-dev file make cmake ninja-build pkg-config clang clang-format clang-tidy libclang-rt-14-dev
  qt6-base-dev qt6-websockets-dev qtkeychain-qt6-dev libqt6opengl6-dev
  libpcre2-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool imagemagick openbox x11-utils trayer gnome-keyring dbus dbus-x11 libsecret-tools
  qt6-translations-l10n
  fonts-noto-cjk fonts-noto-color-emoji fonts-dejavu-core
  ripgrep python3 openssl util-linux iproute2 procps
  "$@"
)

# One query for all of them: a second start of scripts/run.sh waits for this.
declare -A installed
while IFS=$'\t' read -r name status; do
  if [ "$status" = "install ok installed" ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  if [ -z "${installed[$p]:-}" ]; then missing+=("$p"); fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    {
      echo "setup: installing packages needs root or sudo, and this user has neither."
      echo "setup: as root, run: apt-get install --no-install-recommends ${missing[*]}"
    } >&2
    exit 1
  fi
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
