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
    with open(os.path.join(scratch, "rows.txt"), "w") as rows:
        rows.write("".join("row %d\n" % n for n in range(1, 41)))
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
        # A smaller window: paging stops after its rows less one, and the
        # scroll-back draws at its size, with the prompt back where it was.
        tmux("resize-window", "-t", SESSION, "-x", "50", "-y", "12")
        time.sleep(0.3)
        tmux("send-keys", "-t", SESSION, "cls", "Enter")
        time.sleep(0.3)
        tmux("send-keys", "-t", SESSION, "type -b rows.txt", "Enter")
        shown = wait_for("break:")
        assert shown.split("\n")[:12] == ["row %d" % n for n in range(1, 12)] + [
            "Press ENTER to continue or 'Q' break:"], shown
        tmux("send-keys", "-t", SESSION, "q")
        wait_for("break:q\nFS0:\\>")
        tmux("send-keys", "-t", SESSION, "PPage")
        shown = wait_for("FS0:\\> type -b rows.txt\nrow 1\n")
        assert shown.split("\n")[:12] == [""] * 4 + ["FS0:\\> type -b rows.txt"] + [
            "row %d" % n for n in range(1, 8)], shown
        tmux("send-keys", "-t", SESSION, "NPage", "echo back", "Enter")
        shown = wait_for("back\nFS0:\\>")
        assert shown.split("\n")[:12] == ["row %d" % n for n in range(4, 12)] + [
            "Press ENTER to continue or 'Q' break:q", "FS0:\\> echo back", "back", "FS0:\\>"], shown
        # Narrower again at the prompt: a line typed then wraps at the new
        # width, and the cursor keys move within it there.
        tmux("resize-window", "-t", SESSION, "-x", "30", "-y", "8")
        time.sleep(0.3)
        tmux("send-keys", "-t", SESSION, "echo " + "1234567890" * 4, "Home", "Right", "Right", "Right", "Right",
             "Right", "X", "Enter")
        shown = wait_for("01234567890\nFS0:\\>")
        assert "\n".join(["FS0:\\> echo X12345678901234567", "89012345678901234567890",
                          "X12345678901234567890123456789", "01234567890", "FS0:\\>"]) in shown, shown
        # Wider while a wrapped line is edited: it is laid out again on
        # one row, and no piece of the old second row is left behind.
        tmux("send-keys", "-t", SESSION, "cls", "Enter")
        time.sleep(0.3)
        tmux("send-keys", "-t", SESSION, "echo " + "abcdefghij" * 3)
        wait_for("abcdefghij\n")
        tmux("resize-window", "-t", SESSION, "-x", "60", "-y", "8")
        time.sleep(0.3)
        tmux("send-keys", "-t", SESSION, "Home", "Right", "Right", "Right", "Right", "Right", "Y")
        shown = wait_for("echo Yabc")
        assert shown.split("\n")[:2] == ["FS0:\\> echo Y" + "abcdefghij" * 3, ""], shown
        tmux("send-keys", "-t", SESSION, "Enter")
        wait_for("\nY" + "abcdefghij" * 3 + "\nFS0:\\>")
        # Shorter, then taller again: the terminal brings back rows from its
        # own history, where the shell's cursor is not, so the screen is
        # drawn again from the log, and what is typed lands after the prompt.
        tmux("send-keys", "-t", SESSION, "type rows.txt", "Enter")
        wait_for("row 40\n\nFS0:\\>")
        tmux("resize-window", "-t", SESSION, "-x", "60", "-y", "3")
        time.sleep(0.3)
        tmux("send-keys", "-t", SESSION, "echo mid", "Enter")
        wait_for("mid\nFS0:\\>")
        tmux("resize-window", "-t", SESSION, "-x", "60", "-y", "8")
        time.sleep(0.3)
        tmux("send-keys", "-t", SESSION, "echo ok", "Enter")
        shown = wait_for("ok\nFS0:\\>")
        assert shown.split("\n")[:8] == ["FS0:\\> echo mid", "mid", "FS0:\\> echo ok", "ok", "FS0:\\>", "", "",
                                        ""], shown
        # Resized while scrolled back: the line goes on where it was.
        tmux("send-keys", "-t", SESSION, "cls", "Enter")
        time.sleep(0.3)
        tmux("send-keys", "-t", SESSION, "echo abc", "Left", "PPage")
        time.sleep(0.3)
        tmux("resize-window", "-t", SESSION, "-x", "50", "-y", "8")
        time.sleep(0.3)
        tmux("send-keys", "-t", SESSION, "X", "Enter")
        shown = wait_for("abXc\nFS0:\\>")
        assert shown.split("\n")[:3] == ["FS0:\\> echo abXc", "abXc", "FS0:\\>"], shown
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
