#!/usr/bin/env bash
# Walks through the desktop program under Xvfb as a person would, with real
# pointer clicks and typing (xdotool), against the reference server: start,
# add a workspace, connect, watch it serve a request, disconnect, go back,
# edit, delete. Saves a screenshot of each step in docs/ (walkthrough-NN-*.png)
# and checks the settings file and the server's log on the way.
#   scripts/walkthrough.sh
# Buttons are found on the screen by their colours, as the eye finds them.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD

source scripts/lib/xvfb-session.sh
xvfb_session 1280x900x24 "${1:-}"

# ---- inside Xvfb and the private keyring ----
mkdir -p "$WORK/project"
settings="$APPDATA/Tarnwick/workspaces.json"
printf 'hello from the walkthrough\n' >"$WORK/project/hello.txt"
token="walkthrough-$RANDOM$RANDOM"

fail() {
  echo "walkthrough: $*" >&2
  for log in server agent; do
    [ -s "$WORK/$log.log" ] && { echo "-- $log output:" >&2; tail -n 20 "$WORK/$log.log" >&2; }
  done
  exit 1
}
step() { echo "== $*"; }

# A window manager, so windows have their title bars and dialogs their frames.
if command -v openbox >/dev/null; then
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  wait_for "the window manager" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window'
fi

start_devserver "$token"

"$BUILD/src/desktop/tarnwick-agent" >"$WORK/agent.log" 2>&1 &
pids+=($!)
agent_pid=$!
wait_for "the main window" find_window

shot() {  # shot NAME: the main window with its frame, dialogs over it included
  sleep 0.6
  geometry
  local left=0 right=0 top=0 bottom=0 extents
  extents=$(xprop -id "$window" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= //p' | tr -d ' ')
  [ -n "$extents" ] && IFS=, read -r left right top bottom <<<"$extents"
  import -window root -crop "$((WIDTH + left + right))x$((HEIGHT + top + bottom))+$((X - left))+$((Y - top))" \
    +repage "$shots/walkthrough-$1.png"
  echo "   saved docs/walkthrough-$1.png"
}
# boxes COLOUR [WINDOW]: boxes (x y w h, screen coordinates, top to bottom, then
# left to right) of the areas of one colour inside the window (default the
# main window), at least 20 by 12 pixels.
boxes() {
  geometry "${2:-}"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$WORK/screen.png"
  convert "$WORK/screen.png" -fill black +opaque "$1" -fill white -opaque "$1" \
    -define connected-components:verbose=true -define connected-components:area-threshold=300 \
    -connected-components 4 null: |
    awk -v ox="$X" -v oy="$Y" '/srgb\(255,255,255\)|gray\(255\)|white/ {
      split($2, g, /[x+]/); if (g[1] >= 20 && g[2] >= 12) print g[3] + ox, g[4] + oy, g[1], g[2] }' |
    sort -n -k2,2 -k1,1
}
click_box() {  # click_box COLOUR INDEX [WINDOW]: click the middle of the INDEX-th box (from 1) of that colour
  local box
  box=$(boxes "$1" "${3:-}" | sed -n "${2}p")
  [ -n "$box" ] || fail "no area of colour $1 (number $2) on the screen"
  read -r bx by bw bh <<<"$box"
  xdotool mousemove --sync $((bx + bw / 2)) $((by + bh / 2)) click 1
}
count_boxes() { boxes "$1" | wc -l; }
type_text() { xdotool type --delay 40 "$1"; }
clear_entry() { xdotool key ctrl+a BackSpace; }
dialog_open() { xdotool search --onlyvisible --name "^$1\$" >/dev/null; }
dialog_window() { xdotool search --onlyvisible --name "^$1\$" | head -1; }
green="#238636"

step "1. start: the main screen with no workspace"
shot 01-start

step "2. add a workspace for the reference server"
click_box "$green" 1
wait_for "the add dialog" dialog_open "新增工作区"
shot 02-add-dialog
# The name entry has the focus; Tab goes on to the server choice, the typed
# URL (its hint goes when it takes the focus), the token and the folder.
type_text "Walkthrough 演示"
xdotool key Tab Tab
type_text "$url"
xdotool key Tab
type_text "$token"
# The folder through the folder chooser: its path field, then Enter.
click_box "#36312c" 1 "$(dialog_window "新增工作区")"  # 📂
find_chooser() { chooser=$(xdotool search --onlyvisible --name '^选择工作空间文件夹$' | head -1); [ -n "$chooser" ]; }
wait_for "the folder chooser" find_chooser
xdotool key ctrl+a
type_text "$WORK/project"
shot 03-folder-chooser
xdotool key Return
wait_for "the folder chooser to close" bash -c '! xdotool search --onlyvisible --name "^选择工作空间文件夹$"'
shot 04-add-filled
click_box "$green" 1 "$(dialog_window "新增工作区")"  # 保存
wait_for "the add dialog to close" bash -c '! xdotool search --onlyvisible --name "^新增工作区$"'
shot 05-added
grep -q "\"server\": \"$url\"" "$settings" || fail "the settings file lacks the typed server"
grep -q '"token"' "$settings" && fail "a token reached the settings file"

step "3. connect and serve a request"
click_box "$green" 1  # the card's 🔌 连接 is above ➕ 新增工作区
wait_for "the server to register the agent" grep -q 'agent registered: ' "$WORK/server.log"
sleep 1
shot 06-connected
echo "list_dir" >&3
wait_for "the answer to list_dir" grep -q 'hello.txt' "$WORK/server.log"
shot 07-served

step "4. disconnect and go back"
click_box "#da3633" 1
sleep 1
shot 08-disconnected
# 返回: the second box of its colour from the left, right of 📜 活动记录 (a
# focus ring shifts a button's box, so its row is no guide).
read -r bx by bw bh <<<"$(boxes "#3a3630" | sort -n -k1,1 | sed -n 2p)"
xdotool mousemove --sync $((bx + bw / 2)) $((by + bh / 2)) click 1
wait_for "the main screen" test "$(count_boxes "$green")" -ge 2
shot 09-back

step "5. edit the workspace"
click_box "#36312c" 1  # ✏️ 编辑, left of 🗑️ 删除
wait_for "the edit dialog" dialog_open "编辑工作区"
clear_entry
type_text "Walkthrough 改名"
shot 10-edit-dialog
click_box "$green" 1 "$(dialog_window "编辑工作区")"
wait_for "the edit dialog to close" bash -c '! xdotool search --onlyvisible --name "^编辑工作区$"'
shot 11-edited
grep -q '"name": "Walkthrough 改名"' "$settings" || fail "the settings file lacks the new name"

step "6. delete it"
click_box "#3d1214" 1  # 🗑️ 删除, the one red button
wait_for "the confirmation" dialog_open "确认"
shot 12-delete-confirm
xdotool key --clearmodifiers alt+y
wait_for "the confirmation to close" bash -c '! xdotool search --onlyvisible --name "^确认$"'
shot 13-deleted
grep -q '"workspaces": \[\]' "$settings" || fail "the workspace is still in the settings file"

step "7. the MCP dialog"
click_box "#262420" "$(count_boxes "#262420")"  # + 添加 MCP Server, the lowest surface area
wait_for "the MCP dialog" dialog_open "添加 MCP Server"
# No entry has the focus at first: Tab to the name, then to the URL.
xdotool key Tab
type_text "filesystem"
xdotool key Tab End
type_text "9000/mcp"
shot 14-mcp-dialog
click_box "$green" 1 "$(dialog_window "添加 MCP Server")"
wait_for "the MCP dialog to close" bash -c '! xdotool search --onlyvisible --name "^添加 MCP Server$"'
shot 15-mcp-added
grep -q '"url": "http://localhost:9000/mcp"' "$settings" || fail "the settings file lacks the MCP entry"

kill "$agent_pid"
echo "walkthrough done; screenshots in docs/"
