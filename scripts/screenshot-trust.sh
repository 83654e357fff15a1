#!/usr/bin/env bash
# Runs the desktop program under Xvfb against the reference server with a
# workspace whose level is "ask" and saves, for the README:
#   docs/trust-approval.png  the question before a write, over the window
#   docs/trust-activity.png  the activity viewer after the answer
# and checks on the way that the refused write changed nothing.
#   scripts/screenshot-trust.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD

source scripts/lib/xvfb-session.sh
xvfb_session 1024x768x24 "${1:-}"

# ---- inside Xvfb and the private keyring ----
mkdir -p "$APPDATA/Tarnwick" "$WORK/项目/src"
token="screenshot-$RANDOM$RANDOM"
printf 'print("hello")\n' >"$WORK/项目/src/main.py"

fail() {
  echo "screenshot-trust: $*" >&2
  [ -s "$WORK/server.log" ] && { echo "-- server output:" >&2; tail -n 20 "$WORK/server.log" >&2; }
  exit 1
}

# A window manager gives the question its frame and title.
if command -v openbox >/dev/null; then
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  wait_for "the window manager" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window'
fi

start_devserver "$token"

cat >"$APPDATA/Tarnwick/workspaces.json" <<JSON
{
  "workspaces": [
    {"name": "演示项目", "server": "$url", "token": "$token", "workspace": "$WORK/项目", "access": "ask"}
  ],
  "mcp_servers": []
}
JSON

"$BUILD/src/desktop/tarnwick-agent" >"$WORK/agent.log" 2>&1 &
pids+=($!)
wait_for "the main window" find_window

visible() { xdotool search --onlyvisible --name "$1" | head -1; }

click_window_box "#238636" 1
wait_for "the registration" grep -q 'agent registered: ' "$WORK/server.log"
echo "read_file src/main.py" >&3
wait_for "the read, which needs no question" grep -q 'hello' "$WORK/server.log"
echo 'write_file src/main.py "print(\"changed\")"' >&3
wait_for "the question" visible '^需要确认$'
sleep 0.6
# The window with its frame, and the box over it.
geometry
left=0 right=0 top=0 bottom=0
extents=$(xprop -id "$window" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= //p' | tr -d ' ')
[ -n "$extents" ] && IFS=, read -r left right top bottom <<<"$extents"
import -window root -crop "$((WIDTH + left + right))x$((HEIGHT + top + bottom))+$((X - left))+$((Y - top))" \
  +repage "$shots/trust-approval.png"
echo "saved docs/trust-approval.png"

# Escape answers 拒绝, which is also the default button.
xdotool key Escape
wait_for "the refusal" grep -q '用户拒绝了此操作' "$WORK/server.log"
grep -q 'print("hello")' "$WORK/项目/src/main.py" || fail "the refused write changed the file"

click_window_box "#3a3630" 1 -k1,1  # 📜 活动记录, the leftmost of its colour
wait_for "the activity viewer" visible '^活动记录 - '
sleep 0.6
import -window "$(visible '^活动记录 - ')" "$shots/trust-activity.png"
echo "saved docs/trust-activity.png"
