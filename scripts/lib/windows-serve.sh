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

# The URL the reference server prints as its first line once it listens
# (empty when it has not within 10 s).
_server_url() {
  local url=
  for _ in $(seq 100); do
    url=$(head -1 "$1" 2>/dev/null | grep -E '^wss?://' || true)
    [ -n "$url" ] && break
    sleep 0.1
  done
  printf '%s' "$url"
}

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
  local url
  url=$(_server_url "$work/server.log")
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

# A server that leaves while a command runs:
#   windows_leave DEVSERVER WORKDIR HELPER HOW PROGRAM ARGS...
# starts DEVSERVER with its console on a pipe and PROGRAM ARGS... under Wine
# as windows_serve does, then sends one run_command that leaves a process
# started with "start /b", a grandchild whose parent is gone at once, and a
# foreground process still running; each appends to a file of its own until
# it is ended (HELPER is the Windows test helper, its "grow" mode). Once all
# three files grow, the server leaves: HOW is "kill" (its process killed) or
# "close" (a close frame from its console). Checks that the agent reports the
# ending and that within 15 s no file grows any more and no process of the
# command is left.
windows_leave() {
  local devserver=$1 work=$2 helper=$3 how=$4
  shift 4
  mkdir -p "$work/工作区"
  local token tag
  token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
  tag=leave-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')
  rm -f "$work/console"
  mkfifo "$work/console"
  TARNWICK_AGENT_TOKEN=$token "$devserver" --port 0 <"$work/console" >"$work/server.log" 2>&1 &
  local server=$!
  local console
  exec {console}>"$work/console"
  local agent= status=0
  _leave_fail() {
    echo "windows-leave ($how): $1" >&2
    status=1
  }
  local url
  url=$(_server_url "$work/server.log")
  if [ -z "$url" ]; then
    _leave_fail "the reference server did not start"
  else
    local workspace
    workspace="Z:$(realpath "$work/工作区" | tr / '\\')"
    TARNWICK_AGENT_TOKEN=$token "$WINE" "$@" --server "$url" --workspace "$workspace" >"$work/agent.log" 2>&1 &
    agent=$!
    for _ in $(seq 600); do
      grep -q '^agent registered' "$work/server.log" && break
      sleep 0.1
    done
    grep -q '^agent registered' "$work/server.log" || _leave_fail "the agent did not register within 60 s"
  fi
  local files=("$work/工作区/$tag-background.txt" "$work/工作区/$tag-grandchild.txt"
    "$work/工作区/$tag-foreground.txt")
  sizes() {
    local f
    for f in "${files[@]}"; do stat -c %s "$f" 2>/dev/null || echo 0; done | tr '\n' ' '
  }
  if [ "$status" -eq 0 ]; then
    local h
    h="Z:$(realpath "$helper" | tr / '\\')"
    # A timeout far beyond the check's bounds, so only the ending can stop it.
    printf '%s\n' "run_command 'start /b \"\" $h grow $tag-background.txt $tag-background.pid & start /b \"\" $h detach grow $tag-grandchild.txt $tag-grandchild.pid & $h grow $tag-foreground.txt $tag-foreground.pid' 900" >&"$console"
    local started=0 before
    for _ in $(seq 300); do
      before=$(sizes)
      if ! [[ " $before" == *" 0 "* ]]; then
        sleep 0.5
        if [ "$(sizes)" != "$before" ] && ! [[ " $(sizes)" == *" 0 "* ]]; then
          started=1
          break
        fi
      fi
      sleep 0.1
    done
    [ "$started" = 1 ] || _leave_fail "the command's three processes did not all start writing within 30 s ($(sizes))"
    for f in "${files[@]}"; do
      [ "$(stat -c %s "$f" 2>/dev/null || echo 0)" -gt 0 ] || _leave_fail "$(basename "$f") was not written"
    done
  fi
  if [ "$status" -eq 0 ]; then
    local clock
    clock=$(date +%s%3N)
    case $how in
      kill) kill -KILL "$server" ;;
      close) printf 'close\n' >&"$console" ;;
    esac
    local reported=0
    for _ in $(seq 150); do
      if grep -qF "⚠️ 连接断开" "$work/agent.log"; then
        reported=1
        break
      fi
      sleep 0.1
    done
    [ "$reported" = 1 ] || _leave_fail "the agent did not report the ending within 15 s"
    # Ended: no file grows over half a second, and no process names the tag.
    local ended=0 now
    for _ in $(seq 30); do
      now=$(sizes)
      sleep 0.5
      if [ "$(sizes)" = "$now" ] && ! pgrep -f -- "$tag" >/dev/null; then
        ended=1
        break
      fi
    done
    # The closing server still listens: nothing of the command comes back.
    if [ "$how" = close ] && grep -qE '^\[[^]]+\] ' "$work/server.log"; then
      _leave_fail "the command was answered after its connection ended"
    fi
    if [ "$ended" = 1 ]; then
      echo "== $how: the ending reported and every process of the command gone within $(($(date +%s%3N) - clock)) ms"
    else
      _leave_fail "a process of the command outlived the connection by 15 s:"
      pgrep -af -- "$tag" >&2 || true
    fi
  fi
  exec {console}>&-
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  if [ -n "$agent" ]; then
    kill "$agent" 2>/dev/null || true
    wait "$agent" 2>/dev/null || true
  fi
  # Whatever a failed run left behind (the tag is this run's own).
  local pid
  for pid in $(pgrep -f -- "$tag" || true); do kill -KILL "$pid" 2>/dev/null || true; done
  if [ "$status" -ne 0 ]; then
    echo "--- server" >&2
    cat "$work/server.log" >&2
    echo "--- agent" >&2
    cat "$work/agent.log" >&2
  fi
  return "$status"
}
