#!/usr/bin/env python3
"""The hosted shell in a real terminal: tmux runs it, send-keys types, and
capture-pane reads the screen. Editing, history, completion and the
terminal left sane at the end are checked on what the terminal shows."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

SESSION = "uefi-shell-test-%d" % os.getpid()


def tmux(*args, check=True):
    return subprocess.run(["tmux", "-L", SESSION] + list(args), capture_output=True, text=True, check=check)


def screen():
    """The pane's text, each line without its trailing blanks."""
    shown = tmux("capture-pane", "-p", "-t", SESSION).stdout
    return "\n".join(line.rstrip() for line in shown.split("\n"))


def wait_for(text, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        shown = screen()
        if text in shown:
            return shown
        time.sleep(0.05)
    raise AssertionError("%r never appeared; the screen shows:\n%s" % (text, screen()))


def main():
    program = os.path.abspath(sys.argv[1])
    if shutil.which("tmux") is None:
        print("skipped: tmux is not installed")
        return 77
    scratch = tempfile.mkdtemp(prefix="terminal-")
    for name in ("alpha.txt", "alpine.txt"):
        open(os.path.join(scratch, name), "w").close()
    try:
        tmux("new-session", "-d", "-s", SESSION, "-x", "80", "-y", "24", "-c", scratch,
             "%s -nostartup -noversion; echo TERMINAL-AGAIN; stty -a | grep -o ' icanon' ; sleep 30" % program)
        wait_for("Shell>")
        # Insert in the middle of a line, then run it.
        tmux("send-keys", "-t", SESSION, "echo world", "Home", "Right", "Right", "Right", "Right", "Right",
             "hello ", "Enter")
        wait_for("hello world\n")
        # History and Escape: an old line comes back; a typed one is cleared.
        tmux("send-keys", "-t", SESSION, "junk", "Escape")
        time.sleep(0.3)  # a lone Escape is told from a sequence by a pause
        tmux("send-keys", "-t", SESSION, "Up", "Enter")
        shown = wait_for("Shell> echo hello world\nhello world\nShell>")
        assert "junk" not in shown, shown
        # Completion from the directory the terminal started in.
        tmux("send-keys", "-t", SESSION, "fs0:", "Enter")
        wait_for("FS0:\\>")
        tmux("send-keys", "-t", SESSION, "echo alp", "Tab", "Tab", "Enter")
        wait_for("alpine.txt\n")
        # A killed shell gives the terminal back in its own mode.
        pane = tmux("display-message", "-p", "-t", SESSION, "#{pane_pid}").stdout.strip()
        subprocess.run(["pkill", "-TERM", "-P", pane], check=True)
        shown = wait_for("TERMINAL-AGAIN")
        wait_for(" icanon")
        return 0
    finally:
        subprocess.run(["tmux", "-L", SESSION, "kill-server"], capture_output=True)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as failure:
        print(failure)
        sys.exit(1)
