#!/usr/bin/env bash
# CI: the Windows installer of scripts/package-windows.sh, under Wine in a
# fresh prefix: installs it silently (/S), serves one request of each action
# from the Linux reference server with the installed headless agent, starts
# the installed window under Xvfb, checks its main screen from a screenshot
# and serves a request from it, then uninstalls silently and checks that only
# the user's settings are left.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64

fail() {
  echo "check-windows-install: $*" >&2
  exit 1
}

if [ "${1:-}" != "--inside" ]; then
  version=$(sed -n 's/^project(tarnwick_local_agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  setup="$root_dir/tarnwick-agent-$version-windows-x64-setup.exe"
  [ -f "$setup" ] || bash scripts/package-windows.sh
  [ -f build/CMakeCache.txt ] ||
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON >/dev/null
  cmake --build build -j "${TARNWICK_JOBS:-$(nproc)}" --target tarnwick-devserver >/dev/null
  work=$(mktemp -d)
  trap 'WINEPREFIX="$work/prefix" $WINESERVER -k 2>/dev/null || true; rm -rf "$work"' EXIT
  WORK="$work" SETUP="$setup" xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" --inside
  exit
fi

# ---- inside Xvfb ----
export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8
unset WINEPATH
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
wait_for() { # wait_for DESCRIPTION SECONDS COMMAND...
  local what=$1 seconds=$2
  shift 2
  for _ in $(seq $((seconds * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  fail "timed out waiting for $what"
}

mkdir -p "$WINEPREFIX"
$WINESERVER -p
$WINE cmd.exe /c exit 0 >/dev/null 2>&1 </dev/null || true

program_files="$WINEPREFIX/drive_c/Program Files/Tarnwick Local Agent"
start_menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Tarnwick Local Agent"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\TarnwickLocalAgent'
appdata="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming"

start=$SECONDS
$WINE "$SETUP" /S </dev/null >/dev/null 2>&1
echo "check-windows-install: silent install took $((SECONDS - start)) s"
for f in tarnwick-agent.exe tarnwick-agent-cli.exe uninstall.exe qt.conf Qt6Core.dll plugins/platforms/qwindows.dll \
  translations/qtbase_zh_CN.qm; do
  [ -f "$program_files/$f" ] || fail "not installed: $f"
done
[ -f "$start_menu/Tarnwick Local Agent.lnk" ] || fail "no Start-menu entry"
$WINE reg query "$uninstall_key" /v DisplayVersion 2>/dev/null | grep -q REG_SZ || fail "no Add/Remove Programs entry"

# The window program: a GUI program (no console window opens behind it) with
# the icon (group icon, type 14) and version (type 16) resources.
dump=$(x86_64-w64-mingw32-objdump -p "$program_files/tarnwick-agent.exe")
grep -q 'Subsystem.*(Windows GUI)' <<<"$dump" || fail "tarnwick-agent.exe is not a GUI program"
grep -qE '^[0-9a-f]+   Entry: ID: 0x00000e' <<<"$dump" || fail "tarnwick-agent.exe has no icon"
grep -qE '^[0-9a-f]+   Entry: ID: 0x000010' <<<"$dump" || fail "tarnwick-agent.exe has no version resource"
"$WINE" "$program_files/tarnwick-agent.exe" --version | tr -d '\r' | grep -qx "tarnwick-agent [0-9.]*" ||
  fail "the installed window program does not answer --version"

# The installed headless agent, with nothing but its own folder to find DLLs in.
"$WINE" "$program_files/tarnwick-agent-cli.exe" --version | tr -d '\r' | grep -qx "tarnwick-agent-cli [0-9.]*" ||
  fail "the installed headless agent does not answer --version"
source scripts/lib/windows-serve.sh
mkdir -p "$WORK/cli"
windows_serve "$root_dir/build/src/devserver/tarnwick-devserver" "$WORK/cli" "$program_files/tarnwick-agent-cli.exe" \
  connect
mkdir -p "$WORK/cli-tls"
(cd "$root_dir" && SERVE_TLS=1 windows_serve "$root_dir/build/src/devserver/tarnwick-devserver" "$WORK/cli-tls" \
  "$program_files/tarnwick-agent-cli.exe" connect)
echo "check-windows-install: the installed headless agent served one request of each action, over ws:// and wss://"

# The installed window: a workspace on the reference server, then its main screen.
token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
mkfifo "$WORK/console"
TARNWICK_AGENT_TOKEN=$token "$root_dir/build/src/devserver/tarnwick-devserver" --port 0 <"$WORK/console" \
  >"$WORK/server.log" 2>&1 &
pids+=($!)
exec 3>"$WORK/console"
wait_for "the server's URL" 10 grep -q '^ws://' "$WORK/server.log"
url=$(grep -m1 '^ws://' "$WORK/server.log")
mkdir -p "$WORK/window-workspace" "$appdata/Tarnwick"
echo "served by the window" >"$WORK/window-workspace/note.txt"
workspace="Z:$(realpath "$WORK/window-workspace" | sed 's|/|\\\\|g')"
cat >"$appdata/Tarnwick/workspaces.json" <<JSON
{
  "workspaces": [
    {"name": "演示项目", "server": "$url", "token": "$token", "workspace": "$workspace"}
  ],
  "mcp_servers": []
}
JSON
"$WINE" "$program_files/tarnwick-agent.exe" >"$WORK/window.log" 2>&1 &
window_pid=$!
pids+=($window_pid)
window=
find_window() { window=$(xdotool search --onlyvisible --name '^Tarnwick Local Agent$' | head -1); [ -n "$window" ]; }
wait_for "the main window" 60 find_window
sleep 3
import -window "$window" "$WORK/main.png"
cp "$WORK/main.png" "$root_dir/build-windows/installed-main-screen.png" 2>/dev/null || true
# The main screen: the theme's dark background over most of the window, and
# the card's green connect button.
green="#238636"
background="#1c1a16"
share=$(convert "$WORK/main.png" -fill white -opaque "$background" -fill black +opaque white -format '%[fx:mean]' info:)
awk "BEGIN { exit !($share > 0.4) }" || fail "the window does not show the main screen (background share $share)"
box=$(convert "$WORK/main.png" -fill black +opaque "$green" -fill white -opaque "$green" \
  -define connected-components:verbose=true -define connected-components:area-threshold=300 \
  -connected-components 4 null: |
  awk '/srgb\(255,255,255\)|gray\(255\)|white/ { split($2, g, /[x+]/); if (g[1] >= 20 && g[2] >= 12) print g[3], g[4], g[1], g[2] }' |
  sort -n -k2,2 -k1,1 | head -1)
[ -n "$box" ] || fail "no connect button on the main screen"
echo "check-windows-install: the installed window shows its main screen (background share $share)"

# Connects from the card's button and serves a request.
read -r bx by bw bh <<<"$box"
info=$(xwininfo -id "$window")
X=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
Y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
xdotool mousemove --sync $((X + bx + bw / 2)) $((Y + by + bh / 2)) click 1
wait_for "the window's registration" 30 grep -q 'agent registered: ' "$WORK/server.log"
echo "read_file note.txt" >&3
wait_for "the window's answer" 30 grep -q 'served by the window' "$WORK/server.log"
echo "check-windows-install: the installed window connected and served a request"

# Closing the window (a close request, as its title bar's button sends) ends
# the program, and with it the connection, with status 0.
# Under Wine a close request by taskkill has, once in about fifteen runs,
# not ended the program within 30 s (cause not found): a request that has not ended the
# program within 15 s is sent once more, and the output says so.
$WINE taskkill /IM tarnwick-agent.exe >/dev/null 2>&1 || true
for _ in $(seq 150); do kill -0 "$window_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$window_pid" 2>/dev/null; then
  echo "check-windows-install: the first close request did not end the window program; sent again"
  $WINE taskkill /IM tarnwick-agent.exe >/dev/null 2>&1 || true
fi
wait_for "the window program to end" 15 bash -c "! kill -0 $window_pid"
status=0
wait "$window_pid" || status=$?
[ "$status" -eq 0 ] || fail "closing the window ended the program with status $status"
wait_for "the server to see the agent leave" 10 grep -q ' disconnected' "$WORK/server.log"
echo "check-windows-install: closing the window ended the program and its connection"
cleanup
pids=()
$WINESERVER -k 2>/dev/null || true
sleep 1
$WINESERVER -p

# A token in the Credential Manager, as the window saves one (the window
# above kept its token in the settings file it was given), written by the
# store's own code from the Windows build's test helper.
qt_prefix=$(sed -n 's/^TARNWICK_QT_PREFIX:PATH=//p' "$root_dir/build-windows/CMakeCache.txt")
WINEPATH="Z:$qt_prefix/bin;Z:$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")"
WINEPATH+=";Z:$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libwinpthread-1.dll)")"
WINEPATH=$WINEPATH \
  $WINE "$root_dir/build-windows/tests/credential_store_child.exe" "Tarnwick Local Agent" write \
  "$(printf 'kept/token' | od -An -tx1 | tr -d ' \n')" "$(printf 'secret' | od -An -tx1 | tr -d ' \n')" ||
  fail "cannot write a token into the Credential Manager"

# Uninstall: the uninstaller copies itself away and returns at once, so wait
# for the folder to go. A start at login, as the settings dialog makes it,
# must go with the program.
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
$WINE reg add "$run_key" /v TarnwickLocalAgent /d "\"C:\Program Files\Tarnwick Local Agent\tarnwick-agent.exe\"" /f \
  >/dev/null 2>&1
$WINE "$program_files/uninstall.exe" /S </dev/null >/dev/null 2>&1
uninstalled() { [ ! -e "$program_files" ] && [ ! -e "$start_menu" ] && ! $WINE reg query "$uninstall_key" >/dev/null 2>&1; }
wait_for "the uninstaller" 60 uninstalled
[ ! -e "$start_menu" ] || fail "the Start-menu entry is left"
if $WINE reg query "$uninstall_key" >/dev/null 2>&1; then fail "the Add/Remove Programs entry is left"; fi
if $WINE reg query "$run_key" /v TarnwickLocalAgent >/dev/null 2>&1; then fail "the start at login is left"; fi
[ -f "$appdata/Tarnwick/workspaces.json" ] || fail "the user's settings were removed"
# Wine keeps generic credentials under its own registry key, in the user's
# registry file once the Wine server has written it out.
$WINESERVER -k 2>/dev/null || true
sleep 1
grep -q 'Credential Manager\\\\Generic: Tarnwick Local Agent/kept/token' "$WINEPREFIX/user.reg" ||
  fail "the uninstaller removed the token from the Credential Manager"
left=$(find "$WINEPREFIX/drive_c" -iname '*tarnwick*' -not -path "$appdata/Tarnwick*")
[ -z "$left" ] || fail "left behind: $left"
echo "check-windows-install: uninstalled; the user's settings and token are kept, nothing else is left"
