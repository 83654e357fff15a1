# Sourced, from the repository root, by the scripts that drive the desktop
# program under Xvfb: building it, re-running the calling script inside a
# private keyring and display, and the helpers those scripts share once there.

# xvfb_build TARGET...: sets build (BUILD_DIR, default build), configures it
# when it has never been, and builds the targets.
xvfb_build() {
  build=${BUILD_DIR:-build}
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target "$@" -j2 >/dev/null
}

# xvfb_reenter SCREEN: runs the calling script again with --inside on a screen
# of SCREEN (WxHxD), with WORK a scratch folder removed afterwards and BUILD
# the build folder, and exits with its status. A private keyring and display,
# so nothing of this machine is read or shown.
xvfb_reenter() {
  xvfb_work=$(mktemp -d)
  trap 'rm -rf "$xvfb_work"' EXIT
  bash scripts/with-keyring.sh env WORK="$xvfb_work" BUILD="$root_dir/$build" \
    xvfb-run -a -s "-screen 0 $1" bash "$0" --inside
  exit
}

# xvfb_session SCREEN FIRST_ARGUMENT: run first. Outside (FIRST_ARGUMENT is not
# --inside) builds the program and the reference server and re-runs the script
# under Xvfb; inside, sets shots (the pictures' folder: TARNWICK_SHOTS when
# set, so that CI can make them in a scratch folder, else docs/), APPDATA (the empty $WORK/appdata) and
# LANG, and ends the processes in pids when the script exits.
xvfb_session() {
  if [ "$2" != "--inside" ]; then
    xvfb_build tarnwick-agent tarnwick-devserver
    xvfb_reenter "$1"
  fi
  shots=${TARNWICK_SHOTS:-$root_dir/docs}
  mkdir -p "$shots" "$WORK/appdata"
  export APPDATA="$WORK/appdata" LANG=C.UTF-8
  trap cleanup EXIT
}

# ---- inside Xvfb and the private keyring ----
# The calling script defines fail MESSAGE, which wait_for calls.

# Processes started here, ended when the script exits.
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }

wait_for() {  # wait_for DESCRIPTION COMMAND...: up to 30 s
  local what=$1; shift
  for _ in $(seq 300); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  fail "timed out waiting for $what"
}

# start_devserver TOKEN: the reference server, its console fed through a pipe
# kept open on fd 3; sets server_pid and url, logs to $WORK/server.log.
start_devserver() {
  mkfifo "$WORK/console"
  TARNWICK_AGENT_TOKEN="$1" "$BUILD/src/devserver/tarnwick-devserver" --port 0 \
    <"$WORK/console" >"$WORK/server.log" 2>&1 &
  server_pid=$!
  pids+=($server_pid)
  exec 3>"$WORK/console"
  wait_for "the server's URL" grep -q '^ws://' "$WORK/server.log"
  url=$(grep -m1 '^ws://' "$WORK/server.log")
}

window=""
find_window() { window=$(xdotool search --onlyvisible --name '^Tarnwick Local Agent$' | head -1); [ -n "$window" ]; }

geometry() {  # geometry [WINDOW]: sets X Y WIDTH HEIGHT of the window's inside (default the main window)
  # (xwininfo: xdotool adds the frame's offset to the position once more)
  local info
  info=$(xwininfo -id "${1:-$window}")
  X=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
  Y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
  WIDTH=$(sed -n 's/.*Width: *//p' <<<"$info")
  HEIGHT=$(sed -n 's/.*Height: *//p' <<<"$info")
}

# click_window_box COLOUR INDEX [ORDER]: clicks the middle of the INDEX-th (from 1;
# top to bottom, then left to right, or in the sort ORDER given, such as
# -k1,1 for left to right) area of that colour in the main window, at least
# 20 by 12 pixels.
click_window_box() {
  geometry
  import -window "$window" "$WORK/screen.png"
  local box
  box=$(convert "$WORK/screen.png" -fill black +opaque "$1" -fill white -opaque "$1" \
    -define connected-components:verbose=true -define connected-components:area-threshold=300 \
    -connected-components 4 null: |
    awk '/srgb\(255,255,255\)|gray\(255\)|white/ { split($2, g, /[x+]/); if (g[1] >= 20 && g[2] >= 12) print g[3], g[4], g[1], g[2] }' |
    sort -n ${3:--k2,2 -k1,1} | sed -n "${2}p")
  [ -n "$box" ] || fail "no area of colour $1 (number $2) in the window"
  read -r bx by bw bh <<<"$box"
  xdotool mousemove --sync $((X + bx + bw / 2)) $((Y + by + bh / 2)) click 1
}
