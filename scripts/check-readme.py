#!/usr/bin/env python3
"""CI: every command the README shows is run somewhere in CI.

Lists the README's commands (lines of its command blocks, and inline commands)
with where CI runs each, and fails on a command this table does not know, so a
new README command cannot go unchecked. Then runs the reference-server and
headless-agent blocks themselves, as written: the builds, the token, the
server, the agent on ~/project, and the console lines typed into the server.

Run from scripts/check-readme.sh, which gives it a private loopback network
and a scratch HOME. The README's blocks install, configure and build what
they need, so it runs on a fresh machine too (scripts/check-fresh.sh).
"""

import os
import re
import shlex
import signal
import subprocess
import sys
import threading
import time

README = "README.md"

# Command -> where CI runs it. None marks a command CI cannot run, with the
# reason printed instead.
WHERE = {
    "scripts/run.sh": "scripts/check-start.sh (offscreen, private settings folder; here and in a fresh Debian 12 root)",
    "scripts/run.sh --xvfb": "scripts/check-start.sh (here and in a fresh Debian 12 root)",
    "scripts/test.sh": ".ci/run",
    "scripts/test.sh --sanitize": ".ci/run",
    "scripts/fuzz.sh": ".ci/run (from scripts/test.sh --sanitize)",
    "scripts/format.sh": ".ci/run (as scripts/format.sh --check)",
    "scripts/package.sh": "scripts/check-fresh.sh (in a fresh Debian 12 root)",
    "scripts/tidy.sh": ".ci/run",
    "scripts/test.sh --windows": ".ci/run",
    "scripts/package-windows.sh": ".ci/run",
    "scripts/check-windows-install.sh": ".ci/run",
    "tarnwick-agent-0.1.0-windows-x64-setup.exe /S": "scripts/check-windows-install.sh (under Wine, fresh prefix)",
    "\"C:\\Program Files\\Tarnwick Local Agent\\uninstall.exe\" /S": "scripts/check-windows-install.sh (under Wine)",
    "scripts/with-keyring.sh": ".ci/run (with the ctest line) and scripts/test.sh",
    "scripts/check-desktop.sh": "scripts/check-pictures.sh",
    "scripts/check-pictures.sh": ".ci/run",
    "cmake --build build --target search_test": ".ci/run",
    "bash scripts/with-keyring.sh ctest --test-dir build -R 'SearchFiles\\.file_paths' --output-on-failure": ".ci/run",
    "sudo apt install ./tarnwick-agent_*.deb": "scripts/check-package.sh (as root, in a fresh Debian 12 root)",
    "sudo cmake --install build-release": "scripts/check-package.sh (as root, with DESTDIR)",
    "tarnwick-agent --version": "scripts/check-package.sh (installed) and ctest desktop_version",
    "tarnwick-agent-cli --version": "scripts/check-package.sh (installed) and tests/cli",
    "scripts/setup.sh": "scripts/check-readme.py (here and in a fresh Debian 12 root, where it installs everything)",
    "cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo": "scripts/check-readme.py",
    "mkdir -p ~/project": "scripts/check-readme.py",
    "cmake --build build --target tarnwick-devserver": "scripts/check-readme.py",
    "cmake --build build --target tarnwick-agent-cli": "scripts/check-readme.py",
    "export TARNWICK_AGENT_TOKEN='choose-a-token'": "scripts/check-readme.py",
    "build/src/devserver/tarnwick-devserver": "scripts/check-readme.py",
    "build/src/cli/tarnwick-agent-cli connect --server ws://127.0.0.1:8652/agent --workspace ~/project":
        "scripts/check-readme.py",
    "tarnwick-agent-cli list": "tests/cli (list_prints_name_server_folder_level_and_whether_a_token_is_stored_never_the_token)",
    "tarnwick-agent-cli connect NAME": "tests/cli (connect_by_name_takes_the_first_entry_and_the_file_mcp_entries)",
    "scripts/screenshot-main.sh": "scripts/check-pictures.sh (into a scratch folder, compared with docs/)",
    "scripts/screenshot-connection.sh": "scripts/check-pictures.sh (into a scratch folder, compared with docs/)",
    "scripts/walkthrough.sh": "scripts/check-pictures.sh (into a scratch folder, compared with docs/)",
    "scripts/screenshot-trust.sh": "scripts/check-pictures.sh (into a scratch folder, compared with docs/)",
    "scripts/screenshot-history.sh": "scripts/check-pictures.sh (into a scratch folder, compared with docs/)",
    "tarnwick-agent-cli history --workspace DIR":
        "tests/cli (history_lists_what_the_server_changed_and_restore_brings_it_back_without_a_connection)",
    "tarnwick-agent-cli restore --workspace DIR ID":
        "tests/cli (history_lists_what_the_server_changed_and_restore_brings_it_back_without_a_connection)",
    "systemctl --user daemon-reload": None,
    "systemctl --user enable --now tarnwick-agent-cli@project": None,
    "journalctl --user -u tarnwick-agent-cli@project": None,
}
WHY_NOT = {
    "systemctl --user daemon-reload": "CI has no user service manager; "
    "scripts/check-package.sh checks the installed unit with systemd-analyze verify",
    "systemctl --user enable --now tarnwick-agent-cli@project": "as above",
    "journalctl --user -u tarnwick-agent-cli@project": "as above",
}

COMMAND_WORDS = {"scripts", "xvfb-run", "sudo", "systemctl", "journalctl", "cmake", "export", "build",
                 "tarnwick-agent", "tarnwick-agent-cli", "tarnwick-devserver"}


def sections(text):
    """(heading, [code block lines]) for each fenced block, and inline spans."""
    blocks, inline = [], []
    heading, block = "", None
    for line in text.splitlines():
        if block is not None:
            if line.startswith("```"):
                blocks.append((heading, block))
                block = None
            else:
                block.append(line)
            continue
        if line.startswith("```"):
            block = []
        elif line.startswith("## "):
            heading = line[3:].strip()
        else:
            inline.extend(re.findall(r"`([^`]+)`", line))
    return blocks, inline


def first_word(command):
    word = command.split()[0] if command.split() else ""
    return word.split("/")[0] if "/" in word else word


def strip_comment(line):
    return line.split("  #")[0].strip()


def list_commands(blocks, inline):
    commands = []
    for heading, lines in blocks:
        if heading == "Try the reference server" and lines and not lines[0].startswith(("cmake", "scripts/")):
            continue  # the server's console lines, run below
        commands += [strip_comment(line) for line in lines if line.strip()]
    for span in inline:
        span = span.strip()
        if first_word(span) in COMMAND_WORDS and (" " in span or span.startswith("scripts/")):
            commands.append(span)
    return list(dict.fromkeys(commands))


class Reader:
    """Collects a process's output lines on a thread."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def count(self):
        with self.lock:
            return len(self.lines)

    def wait_for(self, predicate, timeout, start=0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if any(predicate(line) for line in self.lines[start:]):
                    return True
            time.sleep(0.05)
        return False


def run_block(lines, env):
    """Runs all lines but the last (builds and exports); returns the last."""
    *setup, program = [strip_comment(line) for line in lines if line.strip()]
    for line in setup:
        words = shlex.split(line)
        if words[0] == "export":
            name, value = words[1].split("=", 1)
            env[name] = value
        else:
            subprocess.run(["bash", "-c", line], env=env, check=True, stdout=subprocess.DEVNULL)
    return program


def walk_through(blocks):
    by_heading = {}
    for heading, lines in blocks:
        by_heading.setdefault(heading, []).append(lines)
    server_block, console_block = by_heading["Try the reference server"][:2]
    agent_block = by_heading["Run the agent without a desktop"][0]

    env = dict(os.environ)
    project = os.path.expanduser("~/project")
    if os.path.exists(project):
        raise SystemExit("check-readme: ~/project exists already; the README's commands must make it")

    server_cmd = run_block(server_block, env)
    server = subprocess.Popen(["bash", "-c", "exec " + server_cmd], env=env, text=True,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    server_out = Reader(server.stdout)
    agent = None
    try:
        if not server_out.wait_for(lambda l: l.startswith("waiting for agents"), 10):
            raise SystemExit("check-readme: the reference server did not start:\n" + "\n".join(server_out.lines))
        agent_cmd = run_block(agent_block, env)
        if not os.path.isdir(project):
            raise SystemExit("check-readme: the README's agent block does not make the folder it serves")
        # Something for the README's console lines to read and search.
        os.makedirs(os.path.join(project, "src"))
        with open(os.path.join(project, "src", "main.cpp"), "w") as f:
            f.write("int main() {}  // TODO\n")
        agent = subprocess.Popen(["bash", "-c", "exec " + agent_cmd], env=env, text=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        agent_out = Reader(agent.stdout)
        if not agent_out.wait_for(lambda l: l.startswith("[status] 🟢"), 15):
            raise SystemExit("check-readme: the agent did not connect:\n" + "\n".join(agent_out.lines))
        for line in console_block:
            start = server_out.count()
            server.stdin.write(line + "\n")
            server.stdin.flush()
            # The answer (or the console's complaint) is printed once it has come.
            if not server_out.wait_for(lambda l: True, 15, start):
                raise SystemExit(f"check-readme: no answer to the console line {line!r}")
            time.sleep(0.3)  # the rest of a many-line answer
            answer = server_out.lines[start:]
            if any(l.startswith("error:") for l in answer):
                raise SystemExit(f"check-readme: the console refused {line!r}:\n" + "\n".join(answer))
            print(f"  console {line!r}: {len(answer)} line(s) of answer")
        with open(os.path.join(project, "notes.txt"), encoding="utf-8") as f:
            if f.read() != "first line\nsecond line":
                raise SystemExit("check-readme: write_file did not write notes.txt as the README shows")
        agent.send_signal(signal.SIGTERM)
        if agent.wait(10) != 0:
            raise SystemExit("check-readme: the agent did not end with status 0 on SIGTERM")
        server.stdin.write("quit\n")
        server.stdin.flush()
        server.wait(10)
    finally:
        for process in (agent, server):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()


def main():
    with open(README, encoding="utf-8") as f:
        blocks, inline = sections(f.read())
    unknown = []
    for command in list_commands(blocks, inline):
        if command not in WHERE:
            unknown.append(command)
        elif WHERE[command] is None:
            print(f"NOT RUN  {command}  ({WHY_NOT[command]})")
        else:
            print(f"run      {command}  -> {WHERE[command]}")
    if unknown:
        print("check-readme: README commands that CI does not run (run them in CI and list them here):",
              *unknown, sep="\n  ", file=sys.stderr)
        return 1
    walk_through(blocks)
    print("check-readme: the reference server and the headless agent ran as the README shows")
    return 0


if __name__ == "__main__":
    sys.exit(main())
