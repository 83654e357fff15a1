# Serves one request of each action from the Linux reference server to a
# Windows program of the agent running under Wine. Sourced; needs WINE,
# WINEPREFIX (and WINEPATH when the program's DLLs are not beside it).
#
#   windows_serve DEVSERVER WORKDIR PROGRAM ARGS...
# starts DEVSERVER (a Linux build of tarnwick-devserver) on a free port with
# a script of requests, then PROGRAM ARGS... under Wine with `--server URL`
# and `--workspace WORKDIR/工作区` appended (a folder name outside the ANSI
# code page); checks every answer and ends the program. The agent token goes
# through the environment. With SERVE_TLS=1 the server serves wss:// with the
# test certificate and the agent is given the test CA (--ca-file).

windows_serve() {
  local devserver=$1 work=$2
  shift 2
  mkdir -p "$work/工作区"
  local token
  token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
  cat >"$work/requests.txt" <<'EOF'
workspace_info
write_file hello.txt "你好 Windows"
read_file hello.txt
list_dir
search_files Windows
file_info hello.txt
run_command "echo served-on-windows"
delete_file hello.txt
EOF
  local server_tls=() agent_tls=()
  if [ "${SERVE_TLS:-}" = 1 ]; then
    server_tls=(--cert tests/data/tls/server.pem --key tests/data/tls/server.key)
    agent_tls=(--ca-file "Z:$(realpath tests/data/tls/ca.pem | tr / '\\')")
  fi
  TARNWICK_AGENT_TOKEN=$token "$devserver" --port 0 "${server_tls[@]}" --script "$work/requests.txt" \
    >"$work/server.log" 2>&1 &
  local server=$!
  local url=
  for _ in $(seq 100); do
    url=$(head -1 "$work/server.log" 2>/dev/null | grep -E '^wss?://' || true)
    [ -n "$url" ] && break
    sleep 0.1
  done
  if [ -z "$url" ]; then
    kill "$server" 2>/dev/null || true
    echo "windows-serve: the reference server did not start" >&2
    cat "$work/server.log" >&2
    return 1
  fi
  local workspace
  workspace="Z:$(realpath "$work/工作区" | tr / '\\')"
  TARNWICK_AGENT_TOKEN=$token "$WINE" "$@" --server "$url" --workspace "$workspace" "${agent_tls[@]}" \
    >"$work/agent.log" 2>&1 &
  local agent=$!
  local status=0
  for _ in $(seq 1200); do
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$server" 2>/dev/null; then
    kill "$server" 2>/dev/null || true
    echo "windows-serve: the script did not finish within 120 s" >&2
    status=1
  else
    wait "$server" || status=$?
  fi
  kill "$agent" 2>/dev/null || true
  wait "$agent" 2>/dev/null || true
  local expected
  for expected in "registered" "served-on-windows" "你好 Windows" "hello.txt"; do
    if ! grep -qF "$expected" "$work/server.log"; then
      echo "windows-serve: no \"$expected\" in the server's log" >&2
      status=1
    fi
  done
  local answers
  answers=$(grep -cE '^\[[^]]+\] ' "$work/server.log" || true)
  if [ "$answers" -ne 8 ] || grep -E '^\[[^]]+\] ' "$work/server.log" | grep -vqE '^\[[^]]+\] ok'; then
    echo "windows-serve: expected 8 successful answers, got:" >&2
    grep -E '^\[[^]]+\] ' "$work/server.log" >&2 || true
    status=1
  fi
  if [ -e "$work/workspace/hello.txt" ]; then
    echo "windows-serve: delete_file left hello.txt" >&2
    status=1
  fi
  if [ "$status" -ne 0 ]; then
    echo "--- server" >&2
    cat "$work/server.log" >&2
    echo "--- agent" >&2
    cat "$work/agent.log" >&2
  fi
  return "$status"
}
