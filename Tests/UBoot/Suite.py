#!/usr/bin/env python3
"""Runs the script suite (see Tests/Suite/Suites.py) with Shell.efi under
U-Boot's UEFI in QEMU: one disk, two boots.

The first boot stops autoboot and starts the shell by hand: once to time
the way to the prompt, once for each "start" section, and then with
"-delay 0" so that \\startup.nsh runs every suite. The shell writes to the
ESP as it goes; after the boot the runner reads the files back with mtools.
Before the second boot it puts the restart script at
\\EFI\\BOOT\\startup.nsh, and then lets U-Boot boot on its own: the shell
starts with no options, counts down and runs it, which shows what survived
the restart (non-volatile variables, kept by U-Boot in \\ubootefi.var).

    Suite.py Shell.efi [--suite NAME ...] [--log FILE] [--actual DIR]

The test images the suites run are taken from Shell.efi's directory.
"""
import argparse
import os
import re
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "Suite"))
import Suites  # noqa: E402
import UBoot  # noqa: E402

IMAGE = "EFI/BOOT/BOOTX64.EFI"
# U-Boot names the image it starts; autoboot finds it in lower case.
BOOTING = re.compile(r"^Booting /efi\\boot\\bootx64\.efi\n", re.M | re.I)
# No step of a suite takes long; this much silence means the shell hangs.
STEP_TIMEOUT = 90


class Board:
    """QEMU with U-Boot on the suite's disk; console text from a point on."""

    def __init__(self, disk, log):
        self.machine = UBoot.Machine({}, log=log)
        self.machine.disk = disk

    def __enter__(self):
        self.machine.start()
        return self

    def __exit__(self, *exc):
        self.machine.stop()

    def expect(self, pattern, timeout=STEP_TIMEOUT):
        return self.machine.expect(pattern, timeout)

    def send(self, text):
        self.machine.send(text)

    def mark(self):
        return len(self.machine.output)

    def since(self, mark):
        return Suites.console_lines(self.machine.output[mark:])

    def to_prompt(self):
        self.expect(r"autoboot")
        self.send("\r")
        self.expect(r"=> ")

    def bootefi(self, args):
        """Starts the shell with a command line; the start's console mark."""
        # U-Boot's command line halves backslashes even within quotes.
        self.send("setenv bootargs '%s'\r" % args.replace("'", "").replace("\\", "\\\\"))
        self.expect(r"=> ")
        mark = self.mark()
        self.send("virtio scan; load virtio 0:1 ${kernel_addr_r} %s; bootefi ${kernel_addr_r}; "
                  "echo \"==== back $?\"\r" % IMAGE)
        return mark

    def back(self):
        """Waits for U-Boot's prompt after the shell ended."""
        self.expect(r"==== back \d+\n")
        self.expect(r"=> ")


def shell_part(text):
    """The shell's own output from U-Boot's text of one start, and the
    status U-Boot reported for it."""
    m = BOOTING.search(text)
    shell = text[m.end():] if m else text
    end = shell.rfind("==== back")
    shell = shell[:end] if end >= 0 else shell
    status = 0
    m = re.search(r"^## Application failed, r = (\d+)\n", shell, re.M)
    if m:
        status = int(m.group(1))
        shell = shell[:m.start()] + shell[m.end():]
    return shell, status


def run_suites(board):
    """Waits for startup.nsh to go through every suite; a suite that stops
    making progress is named."""
    running = None
    while True:
        try:
            m = board.expect(r"==== (suite|restart|end|done) ?(\S*)\n")
        except UBoot.Timeout as e:
            raise UBoot.Timeout("%s%s" % ("while %s ran: " % running if running else "", e))
        if m.group(1) == "done":
            return
        running = m.group(2) if m.group(1) != "end" else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("shell")
    parser.add_argument("--suite", action="append", help="run only this suite (repeatable)")
    parser.add_argument("--log", help="copy the serial console into this file")
    parser.add_argument("--actual", help="write what each run printed into this directory")
    args = parser.parse_args()
    Suites.actual_dir = args.actual and os.path.abspath(args.actual)
    missing = UBoot.tools_missing() + Suites.tools_missing()
    if missing:
        print("skipped: missing " + ", ".join(sorted(set(missing))))
        return 77
    suites, left_out = Suites.load_suites(os.path.dirname(os.path.abspath(args.shell)), only=args.suite)
    log = open(args.log, "w") if args.log else None
    work = tempfile.mkdtemp(prefix="suite-uboot-")
    failures = []
    figures = ["Shell.efi: %d bytes" % os.path.getsize(args.shell)] + ["left out: " + n for n in left_out]
    began = time.monotonic()
    try:
        disk = Suites.Disk(work, args.shell, suites, os.path.dirname(os.path.abspath(args.shell)))
        mark = None
        try:
            with Board(disk.path, log) as board:
                board.to_prompt()
                start = time.monotonic()
                board.bootefi("Shell.efi -nostartup -noversion -nomap")
                board.expect(r"Shell> ")
                figures.append("QEMU start to the shell's prompt: %.2f s (bootefi to prompt %.2f s)"
                               % (time.monotonic() - board.machine.started, time.monotonic() - start))
                board.send("exit\r")
                board.back()

                for s in suites:
                    for index, (line, _) in enumerate(s.starts):
                        mark = board.bootefi("Shell.efi " + line)
                        board.back()
                        text, status = shell_part(board.since(mark))
                        Suites.check_start(s, "uboot", index, line, text + "returned %d\n" % status, failures)

                start = time.monotonic()
                mark = board.bootefi("Shell.efi -delay 0")
                board.expect(r"==== suite")
                figures.append("bootefi to the first suite: %.2f s" % (time.monotonic() - start))
                run_suites(board)
                board.back()
                figures.append("the suites under U-Boot: %.2f s" % (time.monotonic() - start))
        except UBoot.Timeout as e:
            failures.append("first boot: %s" % e)
        # What the shell printed up to the end, or up to where it stopped.
        if mark is not None:
            console, status = shell_part(board.since(mark))
            Suites.check_run(suites, "uboot", console, "suite", failures)
            if status != 0:
                failures.append("the shell running the suites returned %d" % status)
        Suites.check_store(suites, disk.read_file("ubootefi.var"), "\\ubootefi.var", failures)
        copy = disk.read_suites(os.path.join(work, "read"))
        for s in suites:
            Suites.check_files(s, "uboot", os.path.join(copy, s.name), failures)

        disk.prepare_restart(suites)
        mark = None
        try:
            with Board(disk.path, log) as board:
                # U-Boot's own bootargs are a Linux command line, which it
                # hands to any UEFI image as its load options: without them
                # the shell starts as a boot manager starts it, with none.
                board.to_prompt()
                board.send("setenv bootargs\r")
                board.expect(r"=> ")
                mark = board.mark()
                board.send("boot\r")
                board.expect(r"UEFI Interactive Shell")
                figures.append("second boot, QEMU start to the banner: %.2f s"
                               % (time.monotonic() - board.machine.started))
                run_suites(board)
                figures.append("second boot, QEMU start to the end of startup.nsh: %.2f s"
                               % (time.monotonic() - board.machine.started))
        except UBoot.Timeout as e:
            failures.append("second boot: %s" % e)
        if mark is not None:
            Suites.check_run(suites, "uboot", shell_part(board.since(mark))[0], "restart", failures)
        figures.append("the whole run, disk included: %.2f s" % (time.monotonic() - began))
        if failures:
            failures.append("(the disk is kept in %s)" % work)
            work = None
        return Suites.report(failures, figures)
    finally:
        if log:
            log.close()
        if work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
