#!/usr/bin/env python3
"""Runs the script suite (see Suites.py) with the hosted shell: the same
disk image as under U-Boot, attached as a SATA disk with the shell's image
on its ESP, and non-volatile variables kept in a store file from the first
run to the second (the restart).

    RunHosted.py UEFI-SHELL EFI-DIR [--suite NAME ...] [--actual DIR]

EFI-DIR holds Shell.efi and the test images when this build makes them;
without them a stand-in file takes the shell image's place, and the suites
that run a test image are left out (the runner names them).
"""
import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import Suites  # noqa: E402

MACHINE = """# The suite's machine: its disk only, as a firmware with one disk drive has.
[console]
[disk]
image = disk.img
shell-image = \\EFI\\BOOT\\BOOTX64.EFI
[variables]
store = variables.bin
"""


def words(line):
    """A start section's command line as the shell would split it: quotes
    group, backslashes are path separators."""
    lexer = shlex.shlex(line, posix=True)
    lexer.whitespace_split = True
    lexer.escape = ""
    return list(lexer)


class Hosted:
    def __init__(self, program, work):
        self.program = program
        self.work = work
        with open(os.path.join(work, "machine.txt"), "w") as f:
            f.write(MACHINE)

    def start(self, args):
        """Runs the shell once; its console text and its exit code."""
        command = [self.program, "--machine", "machine.txt", "--console", "plain", "--clock", "virtual",
                   "--leak-check"] + args
        result = subprocess.run(command, cwd=self.work, input=b"", capture_output=True, timeout=300)
        text = Suites.console_lines(result.stdout)
        self.stderr = result.stderr.decode(errors="replace")
        if self.stderr:
            text += "[standard error]\n" + self.stderr
        return text, result.returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("efi_dir")
    parser.add_argument("--suite", action="append", help="run only this suite (repeatable)")
    parser.add_argument("--actual", help="write what each run printed into this directory")
    args = parser.parse_args()
    program, efi_dir = os.path.abspath(args.program), args.efi_dir
    Suites.actual_dir = args.actual and os.path.abspath(args.actual)
    missing = Suites.tools_missing()
    if missing:
        print("skipped: missing " + ", ".join(missing))
        return 77
    suites, left_out = Suites.load_suites(efi_dir, only=args.suite)
    work = tempfile.mkdtemp(prefix="suite-hosted-")
    failures, figures = [], ["left out: " + name for name in left_out]
    try:
        shell = os.path.join(efi_dir, "Shell.efi")
        if not os.path.exists(shell):
            shell = os.path.join(work, "stand-in.efi")
            with open(shell, "wb") as f:
                f.write(b"MZ")
        disk = Suites.Disk(work, shell, suites, efi_dir)
        machine = Hosted(program, work)

        for s in suites:
            for index, (line, _) in enumerate(s.starts):
                text, code = machine.start(words(line))
                Suites.check_start(s, "hosted", index, line, text + "returned %d\n" % code, failures)

        begin = time.monotonic()
        console, code = machine.start(["-delay", "0"])
        figures.append("first run (every suite): %.2f s" % (time.monotonic() - begin))
        Suites.check_run(suites, "hosted", console, "suite", failures)
        if code != 0:
            failures.append("the first run ended with %d (124: pool memory left)\n%s" % (code, machine.stderr))
        store_path = os.path.join(work, "variables.bin")
        store = open(store_path, "rb").read() if os.path.exists(store_path) else None
        Suites.check_store(suites, store, "the variable store", failures)
        copy = disk.read_suites(os.path.join(work, "read"))
        for s in suites:
            Suites.check_files(s, "hosted", os.path.join(copy, s.name), failures)

        disk.prepare_restart(suites)
        console, code = machine.start([])
        Suites.check_run(suites, "hosted", console, "restart", failures)
        if code != 0:
            failures.append("the run after the restart ended with %d\n%s" % (code, machine.stderr))
        if failures:
            failures.append("(the disk and the runs' files are kept in %s)" % work)
            work = None
        return Suites.report(failures, figures)
    finally:
        if work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
