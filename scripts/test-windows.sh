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

# Debian's sources come through a private apt configuration (its own
# sources list, lists and cache under the cache folder), so a run leaves the
# machine's apt configuration as it found it. Its deb-src entries mirror the
# machine's own Debian entries.
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick"
apt_dir="$cache_root/apt"
APT_OPTS=(-o Dir::Etc::sourcelist="$apt_dir/none.list" -o Dir::Etc::sourceparts="$apt_dir/sources.list.d"
  -o Dir::State="$apt_dir/state" -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
  -o Dir::State::status=/var/lib/dpkg/status)
if [ "$(id -u)" -eq 0 ]; then APT_OPTS+=(-o APT::Sandbox::User=root); fi
private_apt() {
  # An earlier version of this script added a deb-src entry to the machine's own list.
  if [ -f /etc/apt/sources.list.d/tarnwick-deb-src.sources ]; then
    $SUDO rm -f /etc/apt/sources.list.d/tarnwick-deb-src.sources
  fi
  local src=/etc/apt/sources.list.d/debian.sources
  if [ ! -f "$src" ]; then
    echo "no $src to mirror for deb-src entries" >&2
    exit 1
  fi
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/state"
  local want
  want=$(sed -e 's/^Types:.*/Types: deb-src/' "$src")
  if [ "$want" != "$(cat "$apt_dir/sources.list.d/deb-src.sources" 2>/dev/null)" ] ||
    ! compgen -G "$apt_dir/lists/*Sources*" >/dev/null; then
    printf '%s\n' "$want" >"$apt_dir/sources.list.d/deb-src.sources"
    apt-get "${APT_OPTS[@]}" update -q >/dev/null
  fi
}
private_apt

# Source versions the mirrors announce, newest first. Not every mirror serves
# every announced source (a security mirror may not), so the build takes the
# newest that downloads.
source_versions() {
  apt-cache "${APT_OPTS[@]}" showsrc "$1" | sed -n 's/^Version: *//p' | sort -u -r -V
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
# "layout" names what the folder holds (2: libssl beside libcrypto, for Qt).
key=$(printf '%s\n' "${pcre2_versions[@]}" "${openssl_versions[@]}" "$gtest_version" "$compiler_version" "layout 2" |
  sha256sum | cut -c1-16)
prefix="$cache_root/mingw-$key"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
export TARNWICK_MINGW_PREFIX="$prefix"
jobs=${TARNWICK_JOBS:-$(nproc)}

# Fetches and unpacks the newest source of $1 that downloads; prints its version.
fetch_source() {
  local package=$1
  shift
  for version in "$@"; do
    if apt-get "${APT_OPTS[@]}" source -q "$package=$version" >/dev/null 2>&1; then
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
  cp "$openssl_dir/libcrypto.a" "$openssl_dir/libssl.a" "$stage/lib/"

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
# One builder per cache folder: a second run waits for the first's marker.
exec 9>"$cache_root/mingw.lock"
flock 9
if [ ! -f "$prefix/versions.txt" ]; then
  build_dependencies
else
  echo "== MinGW libraries from $prefix"
fi

# Qt for Windows: qtbase from Debian's source package with Debian's patches
# (dpkg-source applies debian/patches/series when it unpacks), shared
# libraries, the host's Qt 6.4 tools for moc, rcc and uic.
mapfile -t qt_versions < <(source_versions qt6-base)
if [ ${#qt_versions[@]} -eq 0 ]; then
  echo "no source versions of qt6-base in the apt lists" >&2
  exit 1
fi
qt_version=${qt_versions[0]}
QT_OPTIONS=(-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF -DQT_BUILD_TOOLS_WHEN_CROSSCOMPILING=OFF
  -DFEATURE_sql=OFF -DFEATURE_printsupport=OFF -DFEATURE_opengl=OFF -DFEATURE_dbus=OFF -DFEATURE_concurrent=OFF
  -DFEATURE_vulkan=OFF -DFEATURE_zstd=OFF -DFEATURE_freetype=OFF -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF
  # Debian strips the tablet headers; without OpenGL the dynamic GL switch does not build.
  -DFEATURE_tabletevent=OFF -DFEATURE_dynamicgl=OFF
  -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_png=OFF
  -DFEATURE_system_doubleconversion=OFF
  -DINPUT_openssl=linked -DOPENSSL_USE_STATIC_LIBS=ON
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake)
# Keyed by the source package's file checksums (the upstream tarball and Debian's
# patches), the options, the compiler and the libraries Qt links.
qt_key=$( (apt-cache "${APT_OPTS[@]}" showsrc qt6-base |
  awk -v v="$qt_version" 'BEGIN { RS = "" } index($0, "\nVersion: " v "\n") { print }' |
  sed -n '/^Files:/,/^[^ ]/p' | grep '^ '
  printf '%s\n' "${QT_OPTIONS[@]}" "$compiler_version" "$key" "$(dpkg-query -W -f='${Version}' qt6-base-dev)"
  cat "$toolchain") | sha256sum | cut -c1-16)
qt_prefix="$cache_root/qt-windows-$qt_key"
qt_jobs=${TARNWICK_QT_JOBS:-$jobs}

build_qt() {
  echo "== building Qt $qt_version for Windows into $qt_prefix (-j$qt_jobs)"
  local work start=$SECONDS
  work=$(mktemp -d "$cache_root/qt-build-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get "${APT_OPTS[@]}" source -q "qt6-base=$qt_version" >"$work/source.log" 2>&1) || {
    tail -20 "$work/source.log" >&2
    exit 1
  }
  local src
  src=$(find "$work" -maxdepth 1 -type d -name 'qt6-base-*' | head -1)
  rm -rf "$qt_prefix"
  cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$qt_prefix" \
    -DOPENSSL_ROOT_DIR="$prefix" "${QT_OPTIONS[@]}" >"$work/configure.log" 2>&1 || {
    tail -60 "$work/configure.log" >&2
    exit 1
  }
  cmake --build "$work/build" -j "$qt_jobs" >"$work/build.log" 2>&1 || {
    grep -B5 -A20 -m3 'error' "$work/build.log" >&2 || tail -60 "$work/build.log" >&2
    exit 1
  }
  cmake --install "$work/build" >/dev/null
  printf 'qt6-base %s\nbuilt in %s s with -j%s\n' "$qt_version" "$((SECONDS - start))" "$qt_jobs" \
    >"$qt_prefix/versions.txt"
  rm -rf "$work"
  trap - EXIT
}
if [ ! -f "$qt_prefix/versions.txt" ]; then
  build_qt
else
  echo "== Qt for Windows from $qt_prefix"
fi
flock -u 9
if [ "${TARNWICK_WINDOWS_DEPS_ONLY:-}" = 1 ]; then exit 0; fi

dir=build-windows
export WINEPREFIX="$root/$dir/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export TARNWICK_QT_PREFIX="$qt_prefix"
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_WERROR=ON -DTARNWICK_BUILD_BENCH=OFF -DTARNWICK_MINGW_SHARED_RUNTIME=ON \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake >/dev/null
cmake --build "$dir" -j "$jobs"
# scripts/package-windows.sh needs the build alone.
if [ "${TARNWICK_WINDOWS_NO_TESTS:-}" = 1 ]; then exit 0; fi

# The programs find Qt's and the compiler's DLLs through Wine's search path.
mingw_runtime=$(dirname "$($CXX_MINGW -print-file-name=libstdc++-6.dll)")
winpthread=$(dirname "$($CXX_MINGW -print-file-name=libwinpthread-1.dll)")
export WINEPATH="Z:$qt_prefix/bin;Z:$mingw_runtime;Z:$winpthread"

# One Wine server for the whole run, and its services started here with
# their output on /dev/null: started by the first test program they would
# inherit CTest's pipes and hold them open, so CTest would wait for them.
mkdir -p "$WINEPREFIX"
$WINESERVER -k >/dev/null 2>&1 || true
$WINESERVER -p
trap '$WINESERVER -k 2>/dev/null || true' EXIT
$WINE cmd.exe /c exit 0 >/dev/null 2>&1 </dev/null || true
# Programs in the build tree find Qt's plugins and the host's Qt
# translations (which serve Windows as they are) through a qt.conf beside them.
qt_translations=$(qtpaths6 --query QT_INSTALL_TRANSLATIONS 2>/dev/null || echo /usr/share/qt6/translations)
for d in "$dir/tests" "$dir/src/desktop" "$dir/src/cli"; do
  printf '[Paths]\r\nPrefix = Z:%s\r\nTranslations = Z:%s\r\n' "$qt_prefix" "$qt_translations" >"$d/qt.conf"
done

# Qt for Windows has no headless platform: the window tests draw on a
# virtual X display, through Wine, with a window manager for focus and
# activation, one at a time (focus is the display's, not the process's).
# Under load Wine now and then fails to start a test program (it ends in
# 0.01 s with no output): a test that fails is run once more. Both runs show
# in the output, and the Linux suite, which never reruns, runs the same tests.
ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE window --repeat until-pass:2
# Wine's desktop must belong to that display. Started without one (by the
# services above and the tests before), it lingers while programs keep
# using it, and windows drawn there get no activation or keyboard focus, so
# a fresh Wine server starts its services on the display first.
$WINESERVER -k 2>/dev/null || true
$WINESERVER -w
$WINESERVER -p
export WINE
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c \
  'openbox >/dev/null 2>&1 & "$WINE" cmd.exe /c exit 0 >/dev/null 2>&1 </dev/null; exec "$@"' run \
  ctest --test-dir "$dir" --output-on-failure -L window

# The connection from Windows: the headless agent built here, served by the
# Linux reference server (Qt WebSockets, which the server needs, is not
# built for Windows).
echo "== the Windows headless agent against the Linux reference server"
linux_dir=build
if [ ! -f "$linux_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$linux_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON >/dev/null
fi
cmake --build "$linux_dir" -j "$jobs" --target tarnwick-devserver >/dev/null
source scripts/lib/windows-serve.sh
serve_work=$(mktemp -d)
windows_serve "$linux_dir/src/devserver/tarnwick-devserver" "$serve_work/ws" "$dir/src/cli/tarnwick-agent-cli.exe" connect
echo "== served over ws://: one request of each action"
# And over TLS: Qt's OpenSSL backend for Windows with the test CA.
SERVE_TLS=1 windows_serve "$linux_dir/src/devserver/tarnwick-devserver" "$serve_work/wss" \
  "$dir/src/cli/tarnwick-agent-cli.exe" connect
echo "== served over wss://: one request of each action"
# A server that leaves while a command runs: every process of the command
# ends with the connection, killed or closed.
for how in kill close; do
  windows_leave "$linux_dir/src/devserver/tarnwick-devserver" "$serve_work/leave-$how" "$dir/tests/windows_helper.exe" \
    "$how" "$dir/src/cli/tarnwick-agent-cli.exe" connect
done
rm -rf "$serve_work"
