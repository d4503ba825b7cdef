#!/usr/bin/env python3
"""A script loop of 100,000 passes in the hosted shell (a for over a run
range, a variable set with echo >v, an if on it, an echo to NUL) against
dash running the same loop, in one run each; prints both times and the
ratio. Both must print the same last line.

    bench/script-loop.py [path/to/uefi-shell] [passes]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# Range numbers have at most six characters, so one run loop covers 999,999.
SCRIPT = """@echo -off
for %i run (1 {passes})
  echo %i >v last
  if %last% eq {half} then
    echo half >v mark
  endif
  echo %i > NUL
endfor
echo %last% %mark%
"""

DASH = """i=1
while [ $i -le {passes} ]; do
  last=$i
  if [ "$last" -eq {half} ]; then
    mark=half
  fi
  echo $i > /dev/null
  i=$((i + 1))
done
echo $last $mark
"""


def run(command, cwd):
    start = time.perf_counter()
    result = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, check=True)
    elapsed = time.perf_counter() - start
    lines = result.stdout.decode(errors="replace").splitlines()
    return elapsed, lines[-1].strip() if lines else ""


def main():
    shell = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "uefi-shell"))
    passes = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    if not 1 <= passes <= 999999:
        print("passes must be between 1 and 999999")
        return 1
    dash = shutil.which("dash")
    if dash is None:
        print("dash is not installed")
        return 1
    values = {"passes": passes, "half": (passes + 1) // 2}
    with tempfile.TemporaryDirectory() as scratch:
        with open(os.path.join(scratch, "loop.nsh"), "w") as f:
            f.write(SCRIPT.format(**values))
        with open(os.path.join(scratch, "loop.sh"), "w") as f:
            f.write(DASH.format(**values))
        shell_time, shell_last = run([shell, "--console", "plain", "--clock", "virtual", "-nostartup", "-nomap",
                                      "-noversion", "-exit", "fs0:\\loop.nsh"], scratch)
        dash_time, dash_last = run([dash, "loop.sh"], scratch)
    expected = "%d half" % passes
    for name, last in (("uefi-shell", shell_last), ("dash", dash_last)):
        if last != expected:
            print("%s printed %r, expected %r" % (name, last, expected))
            return 1
    print("script loop, %d passes, one run each:" % passes)
    print("  uefi-shell  %10.3f s  (%8.2f us per pass)" % (shell_time, shell_time / passes * 1e6))
    print("  dash        %10.3f s  (%8.2f us per pass)" % (dash_time, dash_time / passes * 1e6))
    print("  ratio       %10.2f x" % (shell_time / dash_time))
    return 0


if __name__ == "__main__":
    sys.exit(main())
