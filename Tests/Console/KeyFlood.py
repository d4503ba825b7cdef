#!/usr/bin/env python3
"""Floods of keys: 100,000 characters typed on one line, through the plain
console (standard input) and through the screen model (a key script with
cursor keys, Home, End, Insert and Backspace mixed in). The shell must cut
the line at its buffer, keep the screen consistent and run the next line;
no crash, no leak (--leak-check turns a leak into exit code 124)."""
import os
import random
import subprocess
import sys
import tempfile


def run(program, args, stdin, cwd):
    command = [program, "--clock", "virtual", "--leak-check"] + args + ["-nostartup", "-noversion", "-nomap"]
    return subprocess.run(command, input=stdin, cwd=cwd, capture_output=True, timeout=300)


def main():
    program = os.path.abspath(sys.argv[1])
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        # Plain console: the flood arrives on standard input.
        flood = "echo " + "a" * 100000 + "\necho done\n"
        r = run(program, ["--console", "plain"], flood.encode(), scratch)
        out = r.stdout.decode(errors="replace")
        if r.returncode != 0 or not out.endswith("Shell> echo done\ndone\nShell> "):
            failures.append("plain flood: exit %d, output ends %r, stderr %r" %
                            (r.returncode, out[-60:], r.stderr.decode()[-300:]))

        # Screen model: a flood of editing keys, then a line that must still run.
        rng = random.Random(7)
        keys = ["{home}", "{end}", "{left}", "{right}", "{ins}", "{bs}", "{del}", "x", "y", "z", " "]
        script = "".join(rng.choice(keys) if rng.random() < 0.3 else "w" for _ in range(100000))
        script += "{esc}echo done{enter}"
        machine = os.path.join(scratch, "machine.txt")
        dump = os.path.join(scratch, "screen.txt")
        with open(machine, "w") as f:
            f.write("[console]\nmodel = screen\ncolumns = 80\nrows = 25\nscreen-dump = %s\n" % dump)
            f.write("keys = %s\n" % script.replace("\n", ""))
        r = run(program, ["--machine", machine], b"", scratch)
        rows = open(dump, encoding="utf-8").read().splitlines() if os.path.exists(dump) else []
        text = [row.rstrip() for row in rows]
        ok = r.returncode == 0 and len(rows) == 25 and "done" in text and all(len(row) <= 80 for row in rows)
        if ok:
            at = text.index("done")
            ok = text[at - 1].endswith("Shell> echo done") and text[at + 1] == "Shell>"
        if not ok:
            failures.append("screen flood: exit %d, screen:\n%s\nstderr %r" %
                            (r.returncode, "\n".join(rows), r.stderr.decode()[-300:]))
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
