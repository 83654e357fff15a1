#!/usr/bin/env bash
# Runs the desktop program under Xvfb against the reference server, lets the
# server delete a file, create one and overwrite a third, then opens the
# change history from the activity viewer and restores the overwrite. Saves,
# for the README:
#   docs/history-restore.png  the change history with the restore's confirmation
# and checks on the way that the restore brought the old content back.
#   scripts/screenshot-history.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD

source scripts/lib/xvfb-session.sh
xvfb_session 1024x768x24 "${1:-}"

# ---- inside Xvfb and the private keyring ----
mkdir -p "$APPDATA/Tarnwick" "$WORK/项目/src"
token="screenshot-$RANDOM$RANDOM"
printf 'def greet(name):\n    print("hello", name)\n\ngreet("world")\n' >"$WORK/项目/src/main.py"
printf '旧的笔记\n' >"$WORK/项目/notes.txt"

fail() {
  echo "screenshot-history: $*" >&2
  [ -s "$WORK/server.log" ] && { echo "-- server output:" >&2; tail -n 20 "$WORK/server.log" >&2; }
  exit 1
}

if command -v openbox >/dev/null; then
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  wait_for "the window manager" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window'
fi

start_devserver "$token"

cat >"$APPDATA/Tarnwick/workspaces.json" <<JSON
{
  "workspaces": [
    {"name": "演示项目", "server": "$url", "token": "$token", "workspace": "$WORK/项目"}
  ],
  "mcp_servers": []
}
JSON

"$BUILD/src/desktop/tarnwick-agent" >"$WORK/agent.log" 2>&1 &
pids+=($!)
wait_for "the main window" find_window
main_window=$window

visible() { xdotool search --onlyvisible --name "$1" | head -1; }

click_window_box "#238636" 1
wait_for "the registration" grep -q 'agent registered: ' "$WORK/server.log"
echo "delete_file notes.txt" >&3
wait_for "the delete" test ! -e "$WORK/项目/notes.txt"
echo 'write_file todo.txt "整理发布说明"' >&3
wait_for "the new file" test -e "$WORK/项目/todo.txt"
echo 'write_file src/main.py "print(\"changed\")"' >&3
wait_for "the overwrite" grep -q 'changed' "$WORK/项目/src/main.py"

# The buttons of the neutral colour: in the viewer and the change history
# they sit in the bottom row, found lowest first, then left or right.
click_window_box "#3a3630" 1 -k1,1  # 📜 活动记录, the leftmost of its colour
wait_for "the activity viewer" visible '^活动记录 - '
sleep 0.6
window=$(visible '^活动记录 - ')
click_window_box "#3a3630" 1 "-k2,2nr -k1,1n"  # 🕘 更改历史
wait_for "the change history" visible '^更改历史 - '
sleep 0.6
window=$(visible '^更改历史 - ')
history_window=$window
click_window_box "#3a3630" 1 "-k2,2nr -k1,1nr"  # ↩️ 还原, the rightmost
wait_for "the confirmation" visible '^还原$'
sleep 0.6
geometry "$history_window"
left=0 right=0 top=0 bottom=0
extents=$(xprop -id "$history_window" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= //p' | tr -d ' ')
[ -n "$extents" ] && IFS=, read -r left right top bottom <<<"$extents"
import -window root -crop "$((WIDTH + left + right))x$((HEIGHT + top + bottom))+$((X - left))+$((Y - top))" \
  +repage "$shots/history-restore.png"
echo "saved $shots/history-restore.png"

# "y" answers 是 (No is the preset answer), then the report is dismissed.
xdotool key y
wait_for "the restore" grep -q 'def greet' "$WORK/项目/src/main.py"
grep -q 'print("hello", name)' "$WORK/项目/src/main.py" || fail "the restore did not bring the old content back"
wait_for "the report" visible '^还原$'
xdotool key Return
window=$main_window
