#!/usr/bin/env bash
# Runs the desktop program under Xvfb against the reference server and saves
# screenshots of the connection screen for the README:
#   docs/connection-serving.png     connected, after a few requests
#   docs/connection-failed.png      the server went away while serving
#   docs/connection-connecting.png  a server that never answers
#   scripts/screenshot-connection.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD

source scripts/lib/xvfb-session.sh
xvfb_session 1024x768x24 "${1:-}"

# ---- inside Xvfb and the private keyring ----
mkdir -p "$APPDATA/Tarnwick" "$WORK/项目/src"
token="screenshot-$RANDOM$RANDOM"
printf 'print("hello")\n' >"$WORK/项目/src/main.py"
printf '# 演示项目\n\nA folder the server may work in.\n' >"$WORK/项目/README.md"

fail() {
  echo "screenshot-connection: $*" >&2
  [ -s "$WORK/server.log" ] && { echo "-- server output:" >&2; tail -n 20 "$WORK/server.log" >&2; }
  exit 1
}

start_devserver "$token"

# A port that queues one connection and never accepts another: a connection
# test to it waits, as one to a server behind a dropping firewall does.
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(0)
port = s.getsockname()[1]
filler = socket.create_connection(("127.0.0.1", port))
print(port, flush=True)
time.sleep(3600)' >"$WORK/silent.port" &
pids+=($!)
wait_for "the silent port" test -s "$WORK/silent.port"
silent="ws://127.0.0.1:$(cat "$WORK/silent.port")/agent"

cat >"$APPDATA/Tarnwick/workspaces.json" <<JSON
{
  "workspaces": [
    {"name": "演示项目", "server": "$url", "token": "$token", "workspace": "$WORK/项目"},
    {"name": "无响应的服务器", "server": "$silent", "token": "$token", "workspace": ""}
  ],
  "mcp_servers": [{"name": "filesystem", "url": "http://localhost:9000/mcp"}]
}
JSON

"$BUILD/src/desktop/tarnwick-agent" >"$WORK/agent.log" 2>&1 &
pids+=($!)
wait_for "the main window" find_window

shot() {  # shot NAME
  sleep 0.6
  import -window "$window" "$shots/connection-$1.png"
  echo "saved docs/connection-$1.png"
}
green="#238636"
back="#3a3630"

# Serving: the first card, then a few requests.
click_window_box "$green" 1
wait_for "the registration" grep -q 'agent registered: ' "$WORK/server.log"
echo "list_dir" >&3
wait_for "the listing" grep -q 'README.md' "$WORK/server.log"
echo "read_file src/main.py" >&3
wait_for "the file" grep -q 'hello' "$WORK/server.log"
echo "search_files hello" >&3
echo 'run_command "echo 构建完成"' >&3
wait_for "the command" grep -q '构建完成' "$WORK/server.log"
shot serving

# Failed: the server goes away while the agent serves.
kill "$server_pid"
sleep 1
shot failed

# Connecting: back to the list, then the second card.
# 返回, the second from the left, right of 📜 活动记录 (a focus ring shifts a
# button's box, so its row is no guide).
click_window_box "$back" 2 -k1,1
sleep 1
click_window_box "$green" 2
sleep 1.5
shot connecting
