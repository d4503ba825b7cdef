#!/usr/bin/env python3
"""Start-to-exit time of the hosted shell running one trivial command
(-nostartup -noversion -exit) against dash -c doing the same, in one run.

    bench/startup.py [path/to/uefi-shell] [runs]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MACHINE = """[firmware]
vendor = Bench Firmware
[console]
model = plain
[clock]
mode = virtual
[test-commands]
names = t-args
"""


def measure(command, runs, cwd):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - start)
    return statistics.median(times), min(times)


def main():
    shell = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "uefi-shell")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    dash = shutil.which("dash")
    if dash is None:
        print("dash is not installed")
        return 1
    with tempfile.TemporaryDirectory() as scratch:
        machine = os.path.join(scratch, "bench.machine")
        with open(machine, "w") as f:
            f.write(MACHINE)
        shell_median, shell_best = measure([shell, "--machine", machine, "-nostartup", "-noversion", "-exit",
                                            "t-args", "hello"], runs, scratch)
        dash_median, dash_best = measure([dash, "-c", "echo t-args: [hello]"], runs, scratch)
    print("start to exit, %d runs each (median / best):" % runs)
    print("  uefi-shell  %8.3f ms / %8.3f ms" % (shell_median * 1e3, shell_best * 1e3))
    print("  dash -c     %8.3f ms / %8.3f ms" % (dash_median * 1e3, dash_best * 1e3))
    print("  ratio       %8.2f x" % (shell_median / dash_median))
    return 0


if __name__ == "__main__":
    sys.exit(main())
