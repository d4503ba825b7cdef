#!/usr/bin/env python3
"""touch sets modification and last-access times through SetInfo: the
files are given old times on the host, the firmware clock starts at a known
moment, and after the run the host must report that moment for exactly the
files that were touched. A read-only file keeps its times, is reported and
makes the command fail with SHELL_ACCESS_DENIED (0xF), at the top level and
inside a tree touched with -r.

Usage: TouchTimes.py <uefi-shell>.
"""
import calendar
import os
import shutil
import stat
import subprocess
import sys
import tempfile

CLOCK = "2031-05-06 07:08:09"
NOW = calendar.timegm((2031, 5, 6, 7, 8, 9))
OLD = calendar.timegm((2001, 2, 3, 4, 5, 6))
SLACK = 5  # seconds the virtual clock may move while the shell runs

MACHINE = """[filesystem]
path = .
[clock]
mode = virtual
start = %s
""" % CLOCK

FILES = ["one.txt", "two.txt", "other.dat", "locked.txt", "flat/child.txt",
         "tree/a.txt", "tree/deep/b.txt", "tree/deep/locked.txt"]
READ_ONLY = ["locked.txt", "tree/deep/locked.txt"]
DIRECTORIES = ["flat", "tree", "tree/deep"]

COMMANDS = r"""fs0:
touch one.txt
echo %lasterror%
touch t*.txt flat
echo %lasterror%
touch locked.txt
echo %lasterror%
touch -r tree
echo %lasterror%
"""

EXPECTED_OUTPUT = r"""Shell> fs0:
FS0:\> touch one.txt
FS0:\> echo %lasterror%
0x0
FS0:\> touch t*.txt flat
FS0:\> echo %lasterror%
0x0
FS0:\> touch locked.txt
touch: Cannot open file - 'FS0:\locked.txt'
FS0:\> echo %lasterror%
0xF
FS0:\> touch -r tree
touch: Cannot open file - 'FS0:\tree\deep\locked.txt'
FS0:\> echo %lasterror%
0xF
FS0:\> """

# What must carry the new time afterwards; everything else keeps OLD.
TOUCHED = {"one.txt", "two.txt", "flat", "tree", "tree/a.txt", "tree/deep", "tree/deep/b.txt"}


def main():
    shell = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="touch-times-")
    try:
        for d in DIRECTORIES:
            os.makedirs(os.path.join(scratch, d), exist_ok=True)
        for name in FILES:
            with open(os.path.join(scratch, name), "w") as f:
                f.write(name + "\n")
        with open(os.path.join(scratch, "machine.txt"), "w") as f:
            f.write(MACHINE)
        # Children before their directories: making a file changes its directory's time.
        for name in sorted(FILES + DIRECTORIES, key=lambda n: -n.count("/")):
            os.utime(os.path.join(scratch, name), (OLD, OLD))
        for name in READ_ONLY:
            os.chmod(os.path.join(scratch, name), stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
        command = [shell, "--console", "plain", "--leak-check", "--machine", "machine.txt", "-nostartup", "-noversion", "-nomap"]
        result = subprocess.run(command, input=COMMANDS.encode(), cwd=scratch, capture_output=True, timeout=120)
        failures = []
        out = result.stdout.decode(errors="replace")
        if out != EXPECTED_OUTPUT:
            failures.append("output:\n%s\nexpected:\n%s" % (out, EXPECTED_OUTPUT))
        if result.returncode != 0 or result.stderr.strip():
            failures.append("exit code %d, stderr: %s" % (result.returncode, result.stderr.decode(errors="replace")))
        for name in sorted(FILES + DIRECTORIES):
            if name == "machine.txt":
                continue
            info = os.stat(os.path.join(scratch, name))
            for what, value in (("modification", info.st_mtime), ("access", info.st_atime)):
                if name in TOUCHED and not NOW <= value <= NOW + SLACK:
                    failures.append("%s: %s time %d, expected %d" % (name, what, value, NOW))
                if name not in TOUCHED and int(value) != OLD:
                    failures.append("%s: %s time changed to %d" % (name, what, value))
        for name in READ_ONLY:
            if os.stat(os.path.join(scratch, name)).st_mode & stat.S_IWUSR:
                failures.append("%s: became writable" % name)
        for failure in failures:
            print("FAIL " + failure)
        return 1 if failures else 0
    finally:
        for root, dirs, names in os.walk(scratch):
            for n in names:
                os.chmod(os.path.join(root, n), stat.S_IRUSR | stat.S_IWUSR)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
