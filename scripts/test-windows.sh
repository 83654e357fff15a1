#!/usr/bin/env bash
# Builds the agent's core and its tests for 64-bit Windows with MinGW-w64 and
# runs them under Wine; syntax-checks the Windows files of the Qt programs.
# Run through `scripts/test.sh --windows`.
#
# PCRE2, OpenSSL's libcrypto and GoogleTest are built for MinGW once, from
# Debian's sources of the versions this machine's packages have, into
#   ${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick/mingw-<versions>/
# and reused by later runs. Its own package list is kept apart from
# scripts/setup.sh: only this script adds a deb-src entry, and only when the
# cache has to be built.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# Host packages (Qt headers for the syntax check, libgtest-dev for GoogleTest's sources).
bash scripts/setup.sh

PACKAGES=(g++-mingw-w64-x86-64-posix wine64 dpkg-dev perl make)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then missing+=("$p"); fi
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

CC_MINGW=x86_64-w64-mingw32-gcc-posix
CXX_MINGW=x86_64-w64-mingw32-g++-posix
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64

# deb-src entries mirroring the machine's own Debian entries: they bring the
# lists of source versions and let `apt-get source` fetch them.
add_deb_src() {
  local list=/etc/apt/sources.list.d/tarnwick-deb-src.sources
  if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then return; fi
  local src=/etc/apt/sources.list.d/debian.sources
  if [ ! -f "$src" ]; then
    echo "no $src to mirror for deb-src entries" >&2
    exit 1
  fi
  sed -e 's/^Types:.*/Types: deb-src/' "$src" | $SUDO tee "$list" >/dev/null
  $SUDO apt-get update -q
}
add_deb_src

# Source versions the mirrors announce, newest first. Not every mirror serves
# every announced source (a security mirror may not), so the build takes the
# newest that downloads.
source_versions() {
  apt-cache showsrc "$1" | sed -n 's/^Version: *//p' | sort -u -r -V
}
mapfile -t pcre2_versions < <(source_versions pcre2)
mapfile -t openssl_versions < <(source_versions openssl)
if [ ${#pcre2_versions[@]} -eq 0 ] || [ ${#openssl_versions[@]} -eq 0 ]; then
  echo "no source versions of pcre2 or openssl in the apt lists" >&2
  exit 1
fi

# The cache is keyed by those sources, GoogleTest's and the compiler's versions.
gtest_version=$(dpkg-query -W -f='${Version}' libgtest-dev)
compiler_version=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
key=$(printf '%s\n' "${pcre2_versions[@]}" "${openssl_versions[@]}" "$gtest_version" "$compiler_version" |
  sha256sum | cut -c1-16)
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick"
prefix="$cache_root/mingw-$key"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
export TARNWICK_MINGW_PREFIX="$prefix"
jobs=${TARNWICK_JOBS:-$(nproc)}

# Fetches and unpacks the newest source of $1 that downloads; prints its version.
fetch_source() {
  local package=$1
  shift
  for version in "$@"; do
    if apt-get source -q "$package=$version" >/dev/null 2>&1; then
      echo "$version"
      return
    fi
  done
  echo "cannot download any source of $package" >&2
  return 1
}

build_dependencies() {
  echo "== building PCRE2, libcrypto and GoogleTest for MinGW into $prefix"
  work=$(mktemp -d "$cache_root/build-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  local pcre2_built openssl_built
  pcre2_built=$(cd "$work" && fetch_source pcre2 "${pcre2_versions[@]}")
  openssl_built=$(cd "$work" && fetch_source openssl "${openssl_versions[@]}")
  # Installed in place (the libraries' own files name their prefix); the
  # versions file, written last, marks a complete build.
  local stage="$prefix"
  rm -rf "$stage"
  mkdir -p "$stage"

  local pcre2_dir
  pcre2_dir=$(find "$work" -maxdepth 1 -type d -name 'pcre2-*' | head -1)
  cmake -S "$pcre2_dir" -B "$work/pcre2-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON \
    -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF -DPCRE2_SUPPORT_JIT=ON \
    -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBZ=OFF \
    -DPCRE2_SUPPORT_LIBEDIT=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF >/dev/null
  cmake --build "$work/pcre2-build" -j "$jobs" >/dev/null
  cmake --install "$work/pcre2-build" >/dev/null
  # Only the static library is built; its users must not look for DLL imports.
  sed -i 's|^Cflags: .*|& -DPCRE2_STATIC|' "$stage/lib/pkgconfig/libpcre2-8.pc"

  local openssl_dir
  openssl_dir=$(find "$work" -maxdepth 1 -type d -name 'openssl-*' | head -1)
  (cd "$openssl_dir" &&
    ./Configure mingw64 no-shared no-tests --cross-compile-prefix=x86_64-w64-mingw32- \
      --prefix="$stage" CC=gcc-posix CXX=g++-posix >/dev/null &&
    make -j "$jobs" build_libs >"$work/openssl.log" 2>&1) || {
    tail -40 "$work/openssl.log" >&2
    exit 1
  }
  mkdir -p "$stage/include/openssl" "$stage/lib"
  cp "$openssl_dir"/include/openssl/*.h "$stage/include/openssl/"
  cp "$openssl_dir/libcrypto.a" "$stage/lib/"

  cmake -S /usr/src/googletest -B "$work/gtest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >/dev/null
  cmake --build "$work/gtest-build" -j "$jobs" >/dev/null
  cmake --install "$work/gtest-build" >/dev/null

  printf 'pcre2 %s\nopenssl %s\ngoogletest %s\ncompiler %s\n' "$pcre2_built" "$openssl_built" "$gtest_version" \
    "$compiler_version" >"$stage/versions.txt"
  rm -rf "$work"
  trap - EXIT
}

mkdir -p "$cache_root"
if [ ! -f "$prefix/versions.txt" ]; then
  build_dependencies
else
  echo "== MinGW libraries from $prefix"
fi

# The Windows files of the Qt programs: Debian has no Qt for MinGW, so these
# are compiled against the host's Qt headers for syntax and types only.
echo "== syntax check of the Qt programs' Windows files"
qt_include=$(pkg-config --variable=includedir Qt6Core)
mapfile -t qt_win_files < <(find src -name '*_win.cpp' -not -path 'src/local_agent/*' | sort)
for f in "${qt_win_files[@]}"; do
  echo "   $f"
  $CXX_MINGW -std=c++20 -fsyntax-only -Wall -Wextra -Werror -DQT_NO_KEYWORDS -DQT_NO_CAST_FROM_ASCII \
    -Isrc -I"$qt_include" -I"$qt_include/QtCore" -I"$qt_include/QtNetwork" -I"$qt_include/QtWidgets" \
    -I"$qt_include/QtGui" -I"$qt_include/QtWebSockets" "$f"
done

dir=build-windows
export WINEPREFIX="$root/$dir/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_CORE_ONLY=ON -DTARNWICK_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs"

# One Wine server for the whole run, and its services started here with
# their output on /dev/null: started by the first test program they would
# inherit CTest's pipes and hold them open, so CTest would wait for them.
mkdir -p "$WINEPREFIX"
$WINESERVER -k >/dev/null 2>&1 || true
$WINESERVER -p
trap '$WINESERVER -k 2>/dev/null || true' EXIT
$WINE cmd.exe /c exit 0 >/dev/null 2>&1 </dev/null || true
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
