# Sourced, from the repository root, by the scripts that build the Release
# configuration: scripts/run.sh starts it, scripts/package.sh packages it and
# scripts/check-start.sh (CI) starts it too, so CI builds it once.

release_dir=build-release

# release_build: configures build-release when it has not been, or when
# TARNWICK_WERROR (OFF unless set; CI sets ON) differs from its cache, and
# builds it. A second call with nothing changed is a no-op of ninja's.
release_build() {
  local werror=${TARNWICK_WERROR:-OFF}
  if [ ! -f "$release_dir/build.ninja" ] || ! grep -qx "TARNWICK_WERROR:BOOL=$werror" "$release_dir/CMakeCache.txt"; then
    cmake -S . -B "$release_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF -DTARNWICK_WERROR="$werror" >/dev/null
  fi
  cmake --build "$release_dir" -j "${TARNWICK_JOBS:-$(nproc)}"
}
