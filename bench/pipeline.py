#!/usr/bin/env python3
"""Pipes and expansion in the hosted shell, against dash in the same run:

  - a pipeline of three stages over 10 MB of text: type | CopyIn.efi |
    CopyIn.efi >a out.txt (CopyIn, a test image, copies its standard input
    to its standard output the way a filter tool does) against
    cat | cat | cat > out.txt;
  - line expansion at growing sizes: one script line of L characters
    holding V variable references, expanded 200 times, for L and V doubling;
    the time per expansion should double with them (linear), not worse.

    bench/pipeline.py [path/to/uefi-shell] [path/to/efi-images] [megabytes]
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def timed(command, cwd):
    start = time.perf_counter()
    subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def shell_command(shell, script):
    return [shell, "--console", "plain", "--clock", "virtual", "-nostartup", "-noversion", "-nomap", "-exit",
            "fs0:\\" + script]


def main():
    shell = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "uefi-shell"))
    images = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..", "build", "efi"))
    megabytes = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    dash = shutil.which("dash")
    if dash is None:
        print("dash is not installed")
        return 1
    scratch = tempfile.mkdtemp(prefix="bench-pipeline-")
    try:
        shutil.copy(os.path.join(images, "CopyIn.efi"), scratch)
        rng = random.Random(1)
        with open(os.path.join(scratch, "big.txt"), "w", newline="\r\n") as f:
            written, n = 0, 0
            while written < megabytes * 1024 * 1024:
                line = "line %d %s\n" % (n, "x" * rng.randint(10, 90))
                f.write(line)
                written += len(line) + 1
                n += 1
        with open(os.path.join(scratch, "pipe.nsh"), "w") as f:
            f.write("@echo -off\nfs0:\ntype big.txt | CopyIn.efi | CopyIn.efi >a out.txt\n")
        shell_time = timed(shell_command(shell, "pipe.nsh"), scratch)
        # type ends what it shows with a line break of its own.
        expected = open(os.path.join(scratch, "big.txt"), "rb").read() + b"\r\n"
        same = open(os.path.join(scratch, "out.txt"), "rb").read() == expected
        dash_time = timed([dash, "-c", "cat big.txt | cat | cat > out2.txt"], scratch)
        print("pipeline of three stages over %d MB:" % megabytes)
        print("  uefi-shell  %8.3f s  (%s)" % (shell_time, "output identical" if same else "OUTPUT DIFFERS"))
        print("  dash        %8.3f s" % dash_time)
        print("  ratio       %8.1f x" % (shell_time / dash_time))

        print("line expansion, 200 expansions of one line per size:")
        print("  %8s %6s %12s %12s %8s" % ("chars", "vars", "uefi-shell", "dash", "ratio"))
        for vars_ in (25, 50, 100, 200, 400):
            line = " ".join("%%v%d%%" % (i % 10) for i in range(vars_))
            setup = "".join("set -v v%d value%d\n" % (i, i) for i in range(10))
            script = "@echo -off\n" + setup + "for %%i run (1 200)\n  echo %s > NUL\nendfor\n" % line
            with open(os.path.join(scratch, "expand.nsh"), "w") as f:
                f.write(script)
            base = "@echo -off\n" + setup + "for %%i run (1 200)\n  echo x > NUL\nendfor\n"
            with open(os.path.join(scratch, "base.nsh"), "w") as f:
                f.write(base)
            t = timed(shell_command(shell, "expand.nsh"), scratch) - timed(shell_command(shell, "base.nsh"), scratch)
            dline = " ".join("$v%d" % (i % 10) for i in range(vars_))
            dsetup = "".join("v%d=value%d\n" % (i, i) for i in range(10))
            dscript = dsetup + "i=0\nwhile [ $i -lt 200 ]; do echo %s > /dev/null; i=$((i+1)); done\n" % dline
            dbase = dsetup + "i=0\nwhile [ $i -lt 200 ]; do echo x > /dev/null; i=$((i+1)); done\n"
            d = timed([dash, "-c", dscript], scratch) - timed([dash, "-c", dbase], scratch)
            print("  %8d %6d %10.3f s %10.3f s %8.1f" % (len(line), vars_, max(t, 0), max(d, 0),
                                                       max(t, 0) / d if d > 0 else float("nan")))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
