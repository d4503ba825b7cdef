#!/usr/bin/env python3
"""The hosted shell runs the project's test application (a real PE image
loaded, relocated and started in-process) under valgrind: no memory error in
the firmware, the shell or the image, and the image's status comes back as
the shell's exit code."""
import os
import re
import shutil
import subprocess
import sys
import tempfile


def main():
    program, efi_dir = os.path.abspath(sys.argv[1]), sys.argv[2]
    if shutil.which("valgrind") is None:
        print("skipped: valgrind is missing")
        return 77
    scratch = tempfile.mkdtemp(prefix="valgrind-")
    try:
        shutil.copy(os.path.join(efi_dir, "TestApp.efi"), scratch)
        command = ["valgrind", "--quiet", "--error-exitcode=99", "--leak-check=no", program,
                   "--console", "plain", "--clock", "virtual", "--leak-check",
                   "-nostartup", "-noversion", "-nomap", "-exit", r"fs0:\TestApp.efi", "a", "b c", "exit=3"]
        run = subprocess.run(command, cwd=scratch, capture_output=True, text=True, timeout=600)
        expected = "argc=4\nargv[0]=FS0:\\TestApp.efi\nargv[1]=a\nargv[2]=b c\nargv[3]=exit=3\n"
        ok = True
        if not run.stdout.startswith(expected) or "end=return" not in run.stdout:
            print("unexpected output:\n" + run.stdout)
            ok = False
        if run.returncode != 3:
            print("exit code %d, expected 3 (99: valgrind found errors, 124: leaks)" % run.returncode)
            ok = False
        # Valgrind does not know every system call; the file system then
        # takes its slower way, which is fine and worth running here.
        stderr = "".join(line for line in run.stderr.splitlines(True)
                         if not re.match(r"--\d+-- ", line))
        if stderr:
            print("standard error:\n" + stderr)
            ok = False
        return 0 if ok else 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
