#!/usr/bin/env python3
"""File-command figures: cp -r of a tree of 10,000 small files, cp -r of
as many files in one directory, cp of one 256 MiB file, and ls -r of the
tree, each on host-directory volumes of the hosted shell, against
coreutils cp -r and ls -lR on the same trees in the same run. Prints the
times and the ratios (shell / coreutils).

Usage: files.py <uefi-shell> [--files N] [--big-mib M]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time


def make_tree(root, count):
    per_dir = 100
    for i in range(count):
        d = os.path.join(root, "d%03d" % (i // per_dir))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%05d.txt" % i), "wb") as f:
            f.write(b"x" * (64 + i % 256))


def make_flat(root, count):
    os.makedirs(root, exist_ok=True)
    for i in range(count):
        with open(os.path.join(root, "f%05d.txt" % i), "wb") as f:
            f.write(b"x" * 100)


def make_big(path, mib):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block)


def timed(command, cwd, stdin=None):
    start = time.perf_counter()
    result = subprocess.run(command, cwd=cwd, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (result.returncode, " ".join(command), result.stderr.decode()[-2000:]))
    return elapsed


def shell(program, work, line):
    machine = os.path.join(work, "machine.txt")
    with open(machine, "w") as f:
        f.write("[filesystem]\npath = src\n[filesystem]\npath = dst\n")
    return timed([program, "--console", "plain", "--clock", "virtual", "--machine", machine, "-nostartup",
                  "-noversion", "-nomap", "-exit"] + line.split(), work)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--big-mib", type=int, default=256)
    options = parser.parse_args()
    program = os.path.abspath(options.program)
    work = tempfile.mkdtemp(prefix="bench-files-")
    try:
        src, dst = os.path.join(work, "src"), os.path.join(work, "dst")
        os.makedirs(src)
        os.makedirs(dst)
        make_tree(os.path.join(src, "tree"), options.files)
        make_flat(os.path.join(src, "flat"), options.files)
        make_big(os.path.join(src, "big.bin"), options.big_mib)
        rows = []

        def fresh():
            shutil.rmtree(dst)
            os.makedirs(dst)

        fresh()
        ours = shell(program, work, "cp -q -r fs0:\\tree fs1:\\")
        fresh()
        theirs = timed(["cp", "-r", os.path.join(src, "tree"), dst], work)
        rows.append(("cp -r, %d small files" % options.files, ours, theirs))

        fresh()
        ours = shell(program, work, "cp -q -r fs0:\\flat fs1:\\")
        fresh()
        theirs = timed(["cp", "-r", os.path.join(src, "flat"), dst], work)
        rows.append(("cp -r, %d in one directory" % options.files, ours, theirs))

        fresh()
        ours = shell(program, work, "cp -q fs0:\\big.bin fs1:\\")
        fresh()
        theirs = timed(["cp", os.path.join(src, "big.bin"), dst], work)
        rows.append(("cp, one %d MiB file" % options.big_mib, ours, theirs))

        ours = shell(program, work, "ls -r fs0:\\tree")
        theirs = timed(["ls", "-lR", os.path.join(src, "tree")], work)
        rows.append(("ls -r of the tree (ls -lR)", ours, theirs))

        print("%-34s %10s %10s %8s" % ("operation", "shell s", "coreutils", "ratio"))
        for name, a, b in rows:
            print("%-34s %10.3f %10.3f %8.1f" % (name, a, b, a / b if b > 0 else float("inf")))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
