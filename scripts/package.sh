#!/usr/bin/env bash
# Builds the Debian package of the Release build (build-release/, the one
# scripts/run.sh starts) with CPack and leaves it in the repository root as
# tarnwick-agent_VERSION_ARCH.deb. Its dependencies come from dpkg-shlibdeps,
# so `apt install ./tarnwick-agent_*.deb` brings in Qt, QtKeychain, PCRE2 and
# OpenSSL.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/lib/release-build.sh
release_build
rm -rf "$release_dir/package"
cpack --config "$release_dir/CPackConfig.cmake" -B "$release_dir/package" >/dev/null
rm -f tarnwick-agent_*.deb
mv "$release_dir"/package/tarnwick-agent_*.deb .
for deb in tarnwick-agent_*.deb; do
  echo "$deb: $(stat -c %s "$deb") bytes"
done
