#!/usr/bin/env python3
"""Device paths to text and back (100,000 of them) against a loop that only
copies them, and SortFileList over 100,000 file names against sort -f on
the same names, in one run.

    bench/devicepath-sort.py [path/to/bench-devicepath] [count]

The program is built by CMake as bench/bench-devicepath in a build folder.
"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def find_program():
    for build in sorted(os.listdir(os.path.join(HERE, ".."))):
        candidate = os.path.join(HERE, "..", build, "bench", "bench-devicepath")
        if build.startswith("build") and os.access(candidate, os.X_OK):
            return os.path.abspath(candidate)
    sys.exit("bench-devicepath not found: build it (ninja -C <build> bench-devicepath) or give its path")


def main():
    program = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else find_program()
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    with tempfile.TemporaryDirectory() as folder:
        names = os.path.join(folder, "names.txt")
        out = subprocess.run([program, "--count", str(count), "--names", names], capture_output=True, text=True)
        if out.returncode != 0:
            sys.exit("bench-devicepath failed:\n" + out.stderr)
        figures = {}
        for line in out.stdout.splitlines():
            key, _, value = line.partition("=")
            figures[key.strip()] = int(value)
        # sort -f folds lower case to upper, as the shell's collation does;
        # the C locale keeps it to bytes.
        env = dict(os.environ, LC_ALL="C")
        start = time.perf_counter()
        subprocess.run(["sort", "-f", "-o", os.path.join(folder, "sorted.txt"), names], check=True, env=env)
        sort_ns = int((time.perf_counter() - start) * 1e9)

    def ms(ns):
        return "%9.1f ms" % (ns / 1e6)

    paths, names_count = figures["paths"], figures["names"]
    print("device paths: %d, to text and back" % paths)
    print("  convert and parse   %s  (%.2f us a path)" % (ms(figures["convert_ns"]), figures["convert_ns"] / paths / 1e3))
    print("  copy only           %s" % ms(figures["copy_ns"]))
    print("  ratio               %9.1f x" % (figures["convert_ns"] / max(figures["copy_ns"], 1)))
    print("file names: %d" % names_count)
    print("  SortFileList        %s" % ms(figures["sort_file_list_ns"]))
    print("  sort -f (process)   %s" % ms(sort_ns))
    print("  ratio               %9.2f x" % (figures["sort_file_list_ns"] / max(sort_ns, 1)))


if __name__ == "__main__":
    main()
