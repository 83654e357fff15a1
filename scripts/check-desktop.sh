#!/usr/bin/env bash
# Measures, under Xvfb with real clicks, what a user sees of the desktop
# program, and fails when a measure is off:
#   - window sizes with long workspace names (90 Latin, 240 Chinese characters)
#     and a long folder, connected, and after going back to the list;
#   - contrast of every entry of the workspace dialog's server list (WCAG, from
#     a screenshot);
#   - the disconnect button's pixels, enabled against disabled;
#   - the workspace list's height with 25 MCP entries;
#   - the tray (a real XEmbed tray, trayer): the icon's badge while serving, closing
#     into the tray while the connection keeps serving, the menu (also while a
#     dialog is open), the settings dialog, the login entry, connecting at
#     start, the question before switching to another workspace (否 keeps the
#     connection, 是 switches), and 退出.
# Saves docs/tray-menu.png and docs/settings-dialog.png.
#   scripts/check-desktop.sh
# For comparing with another build of the program: AGENT_EXE=PROGRAM runs that
# one, FAULTS_ONLY=1 stops before the tray steps and reports every measure
# that is off instead of stopping at the first.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD

source scripts/lib/xvfb-session.sh
xvfb_session 1280x900x24 "${1:-}"

# ---- inside Xvfb and the private keyring ----
settings="$APPDATA/Tarnwick/workspaces.json"
mkdir -p "$WORK/project" "$APPDATA/Tarnwick"
printf 'hello from the check\n' >"$WORK/project/hello.txt"
token="check-$RANDOM$RANDOM"
export XDG_CONFIG_HOME="$WORK/xdg"

fail() {
  echo "check-desktop: FAIL: $*" >&2
  for log in server agent; do
    [ -s "$WORK/$log.log" ] && { echo "-- $log output:" >&2; tail -n 20 "$WORK/$log.log" >&2; }
  done
  exit 1
}
step() { echo "== $*"; }
misses=0
miss() {  # a measure that is off
  echo "check-desktop: FAIL: $*" >&2
  misses=$((misses + 1))
  [ -n "${FAULTS_ONLY:-}" ] || fail "$*"
}
agent_exe=${AGENT_EXE:-$BUILD/src/desktop/tarnwick-agent}
measure() { echo "   $*"; }

if command -v openbox >/dev/null; then
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  wait_for "the window manager" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window'
fi

start_devserver "$token"

# boxes COLOUR [WINDOW]: areas of one colour inside the window, at least 20 by
# 12 pixels, as "x y w h" in screen coordinates, top to bottom.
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
click_box() {  # click_box COLOUR INDEX [WINDOW] [BUTTON]
  local box
  box=$(boxes "$1" "${3:-}" | sed -n "${2}p")
  [ -n "$box" ] || fail "no area of colour $1 (number $2) on the screen"
  read -r bx by bw bh <<<"$box"
  xdotool mousemove --sync $((bx + bw / 2)) $((by + bh / 2)) click "${4:-1}"
}
dialog_window() { xdotool search --onlyvisible --name "^$1\$" | head -1; }
green="#238636"

# run_length X COLOUR: the longest vertical run of COLOUR in column X of the main window.
run_length() {
  geometry
  import -window root -crop "1x${HEIGHT}+$((X + $1))+${Y}" +repage -depth 8 txt:- |
    awk -v want="$(tr -d '#' <<<"$2" | tr a-f A-F)" '
      NR > 1 { split($0, f, "#"); c = substr(f[2], 1, 6); if (c == want) { run++; if (run > best) best = run } else run = 0 }
      END { print best + 0 }'
}

expect_size() {  # expect_size W H WHAT
  geometry
  measure "$3: ${WIDTH}x${HEIGHT}"
  [ "$WIDTH" -eq "$1" ] && [ "$HEIGHT" -eq "$2" ] || miss "$3: the window is ${WIDTH}x${HEIGHT}, not ${1}x${2}"
}

start_agent() {
  "$agent_exe" >>"$WORK/agent.log" 2>&1 &
  agent_pid=$!
  pids+=($agent_pid)
  wait_for "the main window" find_window
  sleep 0.8
}
stop_agent() {
  kill "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
}

long_latin=$(printf 'W%.0s' $(seq 90))
long_chinese=$(printf '文%.0s' $(seq 240))
long_folder="$WORK/project"
for part in alpha-beta-gamma-delta epsilon-zeta-eta-theta iota-kappa-lambda-mu nu-xi-omicron-pi; do
  long_folder="$long_folder/$part-$part"
done
mkdir -p "$long_folder"
mcp=$(for i in $(seq 25); do printf '%s{"name": "mcp-%d", "url": "http://localhost:%d/mcp"}' "$([ "$i" -gt 1 ] && echo ,)" "$i" $((9000 + i)); done)
cat >"$settings" <<JSON
{"workspaces": [
  {"name": "$long_latin", "server": "$url", "token": "$token", "workspace": "$long_folder"},
  {"name": "$long_chinese", "server": "$url", "token": "$token", "workspace": "$WORK/project"},
  {"name": "无人应答", "server": "ws://127.0.0.1:9/agent", "token": "$token", "workspace": "$WORK/project"}
 ],
 "mcp_servers": [$mcp]}
JSON

step "1. the main screen with three long cards and 25 MCP entries"
start_agent
expect_size 780 580 "main screen"
# The list's surface runs down column 34 (the list starts at 30); a card's
# left border runs down column 38.
list_height=$(run_length 34 "#262420")
card_height=$(run_length 38 "#4a4540")
measure "workspace list: ${list_height} px high, a card ${card_height} px"
[ "$card_height" -ge 40 ] || fail "no card border found (${card_height} px)"
[ "$list_height" -ge $((2 * card_height)) ] || miss "the list (${list_height} px) shows less than two cards"

step "2. long names, connected, and back"
# 返回: the second box of its colour from the left, right of 📜 活动记录 (a
# focus ring shifts a button's box, so its row is no guide).
back_button() { boxes "#3a3630" | sort -n -k1,1 | sed -n 2p; }
for card in 1 2; do
  # Each card's 🔌 连接 is a green box; the add button is the lowest green one.
  click_box "$green" "$card"
  wait_for "the connection screen" test "$(boxes "#3a3630" | wc -l)" -ge 1
  sleep 1
  expect_size 680 500 "connection screen, card $card"
  read -r bx _ bw _ <<<"$(back_button)"
  geometry
  [ $((bx + bw)) -le $((X + WIDTH)) ] || miss "the back button is off the window"
  if [ "$card" = 1 ]; then
    wait_for "the connection to serve" grep -q 'agent registered: ' "$WORK/server.log"
    wait_for "the enabled disconnect button" test -n "$(boxes "#da3633")"
    read -r dx dy dw dh <<<"$(boxes "#da3633" | head -1)"
    import -window root -crop "${dw}x${dh}+${dx}+${dy}" +repage "$WORK/enabled.png"
    xdotool mousemove --sync $((dx + dw / 2)) $((dy + dh / 2)) click 1
    sleep 1
    xdotool mousemove 0 0
    sleep 0.3
    import -window root -crop "${dw}x${dh}+${dx}+${dy}" +repage "$WORK/disabled.png"
    differing=$(compare -metric AE "$WORK/enabled.png" "$WORK/disabled.png" null: 2>&1 || true)
    share=$((100 * ${differing%% *} / (dw * dh)))
    measure "disconnect button ${dw}x${dh}: ${differing%% *} pixels (${share}%) differ between enabled and disabled"
    [ "$share" -ge 50 ] || miss "the disabled disconnect button looks like the enabled one (${share}% differ)"
  fi
  read -r bx by bw bh <<<"$(back_button)"
  xdotool mousemove --sync $((bx + bw / 2)) $((by + bh / 2)) click 1
  wait_for "the main screen" test "$(boxes "$green" | wc -l)" -ge 3
  sleep 0.5
  expect_size 780 580 "main screen after going back from card $card"
done

step "3. the server list's entries are readable"
click_box "$green" 4  # ➕ 新增工作区, below the three cards' buttons
wait_for "the add dialog" test -n "$(dialog_window "新增工作区")"
dialog=$(dialog_window "新增工作区")
sleep 0.5
# The server choice is the second surface-coloured field of the dialog.
click_box "#262420" 2 "$dialog"
sleep 0.8
# The open list is a window of its own: the program's visible window that is
# neither the main window nor the dialog.
popup=""
for w in $(xdotool search --onlyvisible --pid "$agent_pid" 2>/dev/null); do
  [ "$w" = "$window" ] || [ "$w" = "$dialog" ] && continue
  geometry "$w"
  [ "$WIDTH" -ge 100 ] && [ "$HEIGHT" -ge 30 ] && popup=$w && break
done
[ -n "$popup" ] || fail "the server list did not open"
measure "open list: ${WIDTH}x${HEIGHT}"
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage -depth 8 "$WORK/list.ppm"
if PYTHONPATH=scripts/lib python3 - "$WORK/list.ppm" <<'PY'
import sys
from collections import Counter
from ppm import read_ppm
w, h, at = read_ppm(sys.argv[1])
px = [[at(x, y) for x in range(w)] for y in range(h)]
def lum(c):
    ch = [v / 255 for v in c]
    ch = [v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4 for v in ch]
    return 0.2126 * ch[0] + 0.7152 * ch[1] + 0.0722 * ch[2]
def ratio(a, b):
    la, lb = lum(a), lum(b)
    return (max(la, lb) + 0.05) / (min(la, lb) + 0.05)
# Text lines: runs of rows whose pixels are not all one colour away from the
# row's commonest one. Each line's contrast is its best glyph pixel against its
# commonest colour (the entry's background).
lines, start = [], None
for y in range(h + 1):
    busy = y < h and len(set(px[y][2:-2])) > 1
    if busy and start is None:
        start = y
    if not busy and start is not None:
        if y - start >= 6:
            lines.append((start, y))
        start = None
worst = None
for a, b in lines:
    pixels = [p for row in px[a:b] for p in row[2:-2]]
    back = Counter(pixels).most_common(1)[0][0]
    best = max(ratio(p, back) for p in set(pixels))
    print(f"   entry rows {a}-{b}: background #{bytes(back).hex()}, contrast {best:.2f}:1")
    worst = best if worst is None else min(worst, best)
if len(lines) < 3:
    print(f"   only {len(lines)} text lines found")
    sys.exit(1)
sys.exit(0 if worst >= 4.5 else 1)
PY
  then :; else miss "an entry of the server list is below 4.5:1"; fi
xdotool key Escape
sleep 0.3
xdotool windowactivate --sync "$dialog" key --clearmodifiers alt+F4 2>/dev/null || true
wait_for "the add dialog to close" bash -c '! xdotool search --onlyvisible --name "^新增工作区$"'
stop_agent
if [ -n "${FAULTS_ONLY:-}" ]; then
  echo "check-desktop: $misses measures off"
  exit $((misses > 0))
fi

step "4. a real tray: settings, login entry, connecting at start"
trayer --edge top --align right --widthtype request --height 32 --SetDockType true --transparent false \
  --tint 0x303030 >/dev/null 2>&1 &
pids+=($!)
wait_for "the tray" sh -c 'xdotool search --onlyvisible --class trayer | grep -q .'
cat >"$settings" <<JSON
{"workspaces": [
  {"name": "项目仓库", "server": "$url", "token": "$token", "workspace": "$WORK/project"},
  {"name": "文档站点", "server": "$url", "token": "$token", "workspace": "$WORK/project"}
 ],
 "mcp_servers": [{"name": "filesystem", "url": "http://localhost:9000/mcp"}],
 "kept": {"by": "a newer version"}}
JSON
start_agent
# ⚙️ 设置 is the lowest of the raised-grey buttons (the cards' ✏️ and 🗑️ are above).
click_box "#36312c" "$(boxes "#36312c" | wc -l)"
wait_for "the settings dialog" test -n "$(dialog_window "设置")"
dialog=$(dialog_window "设置")
sleep 0.5
# Keyboard, as a person without a mouse would: the first box has the focus.
xdotool key space Tab space Tab Down
sleep 0.5
geometry "$dialog"
extents=$(xprop -id "$dialog" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= //p' | tr -d ' ')
left=0 right=0 top=0 bottom=0
[ -n "$extents" ] && IFS=, read -r left right top bottom <<<"$extents"
import -window root -crop "$((WIDTH + left + right))x$((HEIGHT + top + bottom))+$((X - left))+$((Y - top))" \
  +repage "$shots/settings-dialog.png"
echo "   saved docs/settings-dialog.png"
click_box "$green" 1 "$dialog"
wait_for "the settings dialog to close" bash -c '! xdotool search --onlyvisible --name "^设置$"'
python3 - "$settings" <<'PY' || fail "the settings were not stored as chosen, or other keys were lost"
import json, sys
config = json.load(open(sys.argv[1], encoding="utf-8"))
print("   stored:", json.dumps(config["settings"], ensure_ascii=False))
# The workspace connected at start is kept by its identity: for an entry from
# before identities, its name and an FNV-1a hash of its name and folder.
entry = config["workspaces"][0]
digest = 1469598103934665603
for byte in (entry["name"] + "\n" + entry["workspace"]).encode():
    digest = ((digest ^ byte) * 1099511628211) % 2**64
identity = entry.get("id") or "%s-%08x" % (entry["name"], digest & 0xFFFFFFFF)
assert config["settings"] == {"keep_in_tray": True, "start_at_login": True, "auto_connect": identity}
assert config["kept"] == {"by": "a newer version"}
PY
entry="$XDG_CONFIG_HOME/autostart/tarnwick-agent.desktop"
[ -f "$entry" ] || fail "no login entry at $entry"
grep -qx "Exec=\"$BUILD/src/desktop/tarnwick-agent\"" "$entry" || fail "the login entry starts something else: $(cat "$entry")"
measure "login entry: $entry"

# 退出 from the tray ends the program as closing the window did before.
tray_icon() {  # sets IX IY: the middle of the tray's icon
  local tray_window
  tray_window=$(xdotool search --onlyvisible --class trayer | head -1)
  geometry "$tray_window"
  IX=$((X + WIDTH / 2)) IY=$((Y + HEIGHT / 2))
}
tray_menu_item() {  # tray_menu_item N: opens the menu and picks its N-th entry (from the top)
  tray_icon
  xdotool mousemove "$IX" "$IY" sleep 0.3 click 3
  sleep 0.8
  for _ in $(seq "$1"); do xdotool key Down; done
  xdotool key Return
}
agent_alive() { kill -0 "$agent_pid" 2>/dev/null; }
# A dialog open over the window does not shut the tray out: its menu opens,
# and an entry brings the dialog forward instead of acting under it.
click_box "#36312c" "$(boxes "#36312c" | wc -l)"  # ⚙️ 设置
wait_for "the settings dialog" test -n "$(dialog_window "设置")"
dialog=$(dialog_window "设置")
sleep 0.5
tray_icon
import -window root -crop 240x150+1040+0 +repage "$WORK/no-menu.png"
xdotool mousemove "$IX" "$IY" sleep 0.3 click 3
sleep 0.8
import -window root -crop 240x150+1040+0 +repage "$WORK/menu-open.png"
changed=$(compare -metric AE "$WORK/no-menu.png" "$WORK/menu-open.png" null: 2>&1 || true)
measure "tray menu over the open settings dialog: ${changed%% *} pixels changed where it opens"
[ "${changed%% *}" -ge 2000 ] || fail "the tray menu does not open while a dialog is open"
registered_before=$(grep -c 'agent registered: ' "$WORK/server.log" || true)
xdotool key Down Down Return  # 🔌 连接 项目仓库
sleep 1
[ "$(xdotool getactivewindow)" = "$dialog" ] || fail "the tray menu did not bring the open dialog forward"
[ "$(grep -c 'agent registered: ' "$WORK/server.log" || true)" = "$registered_before" ] ||
  fail "the tray menu connected a workspace under the open dialog"
measure "🔌 连接 with the dialog open: the dialog is in front, nothing connected"
xdotool windowactivate --sync "$dialog" key --clearmodifiers alt+F4
wait_for "the settings dialog to close" bash -c '! xdotool search --onlyvisible --name "^设置$"'

tray_menu_item 4  # 退出, after 打开窗口, 🔌 连接 项目仓库, 🔌 连接 文档站点
wait_for "the program to end" bash -c "! kill -0 $agent_pid 2>/dev/null"

step "5. started again (as at login): connects at start, closes into the tray, keeps serving"
registered_before=$(grep -c 'agent registered: ' "$WORK/server.log" || true)
start_agent
wait_for "the connection at start" test "$(grep -c 'agent registered: ' "$WORK/server.log")" -gt "$registered_before"
sleep 1
tray_icon
# The state is a badge in the top right quarter of the program's mark (whose
# own green plug sits in the bottom right).
badge=$(import -window root -crop "$((WIDTH / 2))x$((HEIGHT / 2))+$((X + WIDTH / 2))+$Y" +repage -depth 8 txt:- |
  grep -ci '#3fb950' || true)
measure "tray icon while serving: $badge pixels of #3fb950 in its top right quarter"
[ "$badge" -ge 4 ] || fail "the tray icon shows no green badge while serving"
xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
wait_for "the window to hide" bash -c '! xdotool search --onlyvisible --name "^Tarnwick Local Agent$"'
agent_alive || fail "closing the window ended the program although the tray is kept"
echo "list_dir" >&3
wait_for "the answer to list_dir while hidden" grep -q 'hello.txt' "$WORK/server.log"
measure "hidden window: the connection still serves"

tray_icon
xdotool mousemove "$IX" "$IY" sleep 0.3 click 3
sleep 1
# The menu opens below the icon at the screen's top right.
import -window root "$WORK/menu.png"
convert "$WORK/menu.png" -crop 240x150+1040+0 +repage "$shots/tray-menu.png"
echo "   saved docs/tray-menu.png"
xdotool key Down Return  # 打开窗口
wait_for "the window back" find_window
measure "打开窗口: the window is back"

# Connecting the other workspace from the tray asks first, in a real message
# box answered by a click: 否 keeps the connection, 是 switches to the other.
answer_switch() {  # answer_switch 是|否: picks 🔌 连接 文档站点 and clicks the answer
  tray_menu_item 3  # after 打开窗口, ⏹ 断开 项目仓库
  wait_for "the switch question" test -n "$(dialog_window "切换工作区")"
  local box
  box=$(dialog_window "切换工作区")
  sleep 0.5
  geometry "$box"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage -depth 8 "$WORK/question.ppm"
  # The buttons are what is not the box's background in its lowest 40 rows;
  # the preset one (否) has the focus, framed in the highlight colour.
  local pick
  pick=$(PYTHONPATH=scripts/lib python3 - "$WORK/question.ppm" "$1" <<'PY'
import sys
from ppm import read_ppm
w, h, px = read_ppm(sys.argv[1])
top = max(0, h - 40)
back = px(2, h - 2)
columns = [any(px(x, y) != back for y in range(top, h - 2)) for x in range(w)]
buttons, start = [], None
for x in range(w + 1):
    on = x < w and columns[x]
    if on and start is None:
        start = x
    if not on and start is not None:
        if x - start >= 40:
            buttons.append((start, x))
        start = None
if len(buttons) != 2:
    sys.exit(f"{len(buttons)} buttons found, not 2")
def framed(b):  # pixels near the highlight colour #d4a853
    return sum(1 for x in range(*b) for y in range(top, h)
               if all(abs(c - t) <= 0x28 for c, t in zip(px(x, y), (0xd4, 0xa8, 0x53))))
marks = [framed(b) for b in buttons]
if (marks[0] > 0) == (marks[1] > 0):
    sys.exit(f"cannot tell the preset button: highlight pixels {marks}")
no = 0 if marks[0] > 0 else 1
chosen = buttons[no if sys.argv[2] == "否" else 1 - no]
rows = [y for y in range(top, h - 2) if any(px(x, y) != back for x in range(*chosen))]
print((chosen[0] + chosen[1]) // 2, (rows[0] + rows[-1]) // 2)
PY
  ) || fail "the switch question's buttons: $pick"
  read -r px py <<<"$pick"
  xdotool mousemove --sync $((X + px)) $((Y + py)) click 1
  wait_for "the switch question to close" bash -c '! xdotool search --onlyvisible --name "^切换工作区$"'
}
gone_before=$(grep -c ' disconnected$' "$WORK/server.log" || true)
registered_before=$(grep -c 'agent registered: ' "$WORK/server.log" || true)
answered_before=$(grep -c 'hello.txt' "$WORK/server.log" || true)
answer_switch 否
sleep 1
echo "list_dir" >&3
wait_for "the answer to list_dir after 否" test "$(grep -c 'hello.txt' "$WORK/server.log")" -gt "$answered_before"
[ "$(grep -c ' disconnected$' "$WORK/server.log" || true)" = "$gone_before" ] ||
  fail "否 to the switch question ended the connection"
measure "switch question, 否: the connection still serves"
answer_switch 是
wait_for "the old connection to end after 是" test "$(grep -c ' disconnected$' "$WORK/server.log")" -gt "$gone_before"
wait_for "the other workspace to connect after 是" \
  test "$(grep -c 'agent registered: ' "$WORK/server.log")" -gt "$registered_before"
measure "switch question, 是: 项目仓库 ended, 文档站点 connected"

gone_before=$(grep -c ' disconnected$' "$WORK/server.log" || true)
tray_menu_item 4  # 退出, after 打开窗口, 🔌 连接 项目仓库, ⏹ 断开 文档站点
started=$(date +%s%N)
wait_for "the program to end" bash -c "! kill -0 $agent_pid 2>/dev/null"
measure "退出: the program ended $((($(date +%s%N) - started) / 1000000)) ms after the pick"
wait_for "the server to see the agent go" test "$(grep -c ' disconnected$' "$WORK/server.log")" -gt "$gone_before"
echo "check-desktop: all measures passed"
