#!/usr/bin/env python3
"""help alone, whatever commands are registered: one line per command,
"%-14s- " and the first line of its NAME section, in case-insensitive
order, then the usage line; no command without a page. Then every listed
command's page by itself (help NAME -usage) must be found.

Usage: HelpList.py UEFI-SHELL. Prints "N passed, M failed".
"""
import os
import re
import subprocess
import sys
import tempfile

USAGE = "Help usage:help [cmd|pattern|special] [-usage] [-verbose] [-section name][-b]"


def run(shell, directory, lines):
    r = subprocess.run([shell, "--console", "plain", "--clock", "virtual", "--leak-check", "-nostartup",
                        "-noversion", "-nomap"], input="".join(l + "\n" for l in lines).encode(), cwd=directory,
                       capture_output=True, timeout=120)
    return r.stdout.decode("utf-8", "replace"), r.returncode, r.stderr.decode("utf-8", "replace")


def main():
    shell = os.path.abspath(sys.argv[1])
    passed = failed = 0

    def check(what, condition, detail=""):
        nonlocal passed, failed
        if condition:
            passed += 1
        else:
            failed += 1
            sys.stdout.write("FAILED: %s\n%s\n" % (what, detail))

    with tempfile.TemporaryDirectory() as directory:
        out, code, err = run(shell, directory, ["help", "echo %lasterror%"])
        check("help runs cleanly", code == 0 and err == "", err)
        body = out.split("Shell> help\n", 1)[-1].split("Shell> echo", 1)[0].split("\n")
        check("the list ends with a blank line and the usage line", body[-3:] == ["", USAGE, ""], repr(body[-3:]))
        entries = body[:-3]
        names = []
        for line in entries:
            m = re.fullmatch(r"(\S+?)( *)- (\S.*)", line)
            ok = m is not None and (len(m.group(1)) + len(m.group(2)) == 14 or
                                    (len(m.group(1)) >= 14 and m.group(2) == ""))
            check("a list line: %r" % line, ok and "No help could be found" not in line)
            if m:
                names.append(m.group(1))
        check("at least the general commands are listed", {"alias", "echo", "help", "type"} <= set(names), names)
        check("the list is in case-insensitive order", names == sorted(names, key=str.lower), names)
        check("help alone succeeds", out.rstrip().endswith("0x0\nShell>"), out[-200:])

        pages, _, err = run(shell, directory, ["help %s -usage" % n for n in names])
        missing = [l for l in pages.split("\n") if l.startswith("No help could be found") or "incorrect format" in l]
        check("every listed command has a page", not missing and err == "", "\n".join(missing) + err)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
