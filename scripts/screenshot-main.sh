#!/usr/bin/env bash
# Starts the desktop program under Xvfb on a prepared settings file and saves a
# screenshot of its main screen for the README.
#   scripts/screenshot-main.sh [OUT.png]     (default docs/main-screen.png,
#                                            or main-screen.png in $TARNWICK_SHOTS)
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-${TARNWICK_SHOTS:-docs}/main-screen.png}")
source scripts/lib/xvfb-session.sh
xvfb_build tarnwick-agent

settings=$(mktemp -d)
trap 'rm -rf "$settings"' EXIT
mkdir -p "$settings/Tarnwick" "$(dirname "$out")"
cat >"$settings/Tarnwick/workspaces.json" <<'JSON'
{
  "workspaces": [
    {"name": "项目仓库", "server": "wss://zorvane.internal/agent", "token": "demo-token-1",
     "workspace": "/home/dev/projects/tarnwick"},
    {"name": "文档站点", "server": "ws://203.0.113.10:8652/agent", "token": "demo-token-2",
     "workspace": "/srv/文档"},
    {"name": "本地测试", "server": "ws://localhost:8652/agent", "token": "", "workspace": ""}
  ],
  "mcp_servers": [
    {"name": "filesystem", "url": "http://localhost:9000/mcp"},
    {"name": "搜索服务", "url": "http://localhost:9100/mcp"}
  ]
}
JSON

# A private keyring, so the program reads no secrets of this machine.
bash scripts/with-keyring.sh env APPDATA="$settings" \
  xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    "$0" >/dev/null & pid=$!
    for _ in $(seq 200); do
      window=$(xdotool search --onlyvisible --name "^Tarnwick Local Agent$" 2>/dev/null | head -1) && [ -n "$window" ] && break
      sleep 0.05
    done
    sleep 1
    status=0
    import -window "$window" "$1" || status=1
    kill "$pid"
    exit "$status"' "$PWD/$build/src/desktop/tarnwick-agent" "$out"
echo "saved $out"
