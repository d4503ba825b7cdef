#!/usr/bin/env python3
"""Runs one end-to-end case: the uefi-shell program on a small machine, its
output compared exactly with the case's expectations.

A case file (Tests/Cases/**/*.test) is a few sections, each opened by a line
"--- <name>"; lines before the first section are comments:

    --- args        the program's arguments (shell-like quoting); {DIR} is the
                    case's scratch directory, {EFI} the built UEFI images
    --- stdin       text given on standard input (optional)
    --- file NAME   a file created in the scratch directory before the run
                    (optional, repeatable; NAME may contain '/')
    --- stdout      the exact expected standard output
    --- stderr      the exact expected standard error (optional: when absent,
                    standard error must be empty apart from the leak report)
    --- exit        the expected exit code (default 0)
    --- check NAME  after the run, file NAME must hold exactly this text
    --- bytes NAME  after the run, file NAME must hold exactly these bytes,
                    written in hexadecimal (blanks and line ends ignored)
    --- image NAME  copies the built UEFI image NAME (from {EFI}) into the
                    scratch directory before the run
    --- times       lines "NAME YYYY-MM-DD HH:MM:SS": the access and
                    modification times (UTC) of files and directories made
                    by the sections above ("." is the scratch directory),
                    set once every file is in place
    --- mask        regular expressions, one a line: in the actual standard
                    output, the text of every group of every match (or the
                    whole match without groups) becomes "*" before the
                    comparison, for values no case can fix (creation times)

A section whose last line is a single backslash ends without a newline
(for output that stops at a prompt).

The program runs in the scratch directory (which the built-in machine maps
as a file system) with --console plain --clock virtual --leak-check before
the case's own arguments, so any pool memory left at exit fails the case.
"""
import calendar
import difflib
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time


def body_text(lines):
    if lines and lines[-1] in ("\\\n", "\\"):
        text = "".join(lines[:-1])
        return text[:-1] if text.endswith("\n") else text
    return "".join(lines)


def parse(path):
    sections = []
    current = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("--- "):
                name = line[4:].strip()
                current = [name, []]
                sections.append(current)
            elif current is not None:
                current[1].append(line)
    return [(name, body_text(body)) for name, body in sections]


def masked(match):
    if not match.re.groups:
        return "*"
    text, start, pieces = match.group(0), match.start(), []
    at = 0
    for group in range(1, match.re.groups + 1):
        if match.start(group) < 0:
            continue
        pieces.append(text[at:match.start(group) - start] + "*")
        at = match.end(group) - start
    return "".join(pieces) + text[at:]


def show_diff(what, expected, actual):
    sys.stdout.write("%s differs:\n" % what)
    for line in difflib.unified_diff(expected.splitlines(True), actual.splitlines(True), "expected", "actual"):
        sys.stdout.write(line)
    if not actual.endswith("\n"):
        sys.stdout.write("\n")


def main():
    program, case = os.path.abspath(sys.argv[1]), sys.argv[2]
    efi_dir = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else ""
    sections = parse(case)
    scratch = tempfile.mkdtemp(prefix="case-")
    try:
        args, stdin, stdout, stderr, exit_code, checks, times, masks = [], "", None, None, 0, [], [], []
        for name, body in sections:
            if name == "args":
                text = body.replace("{DIR}", scratch).replace("{EFI}", efi_dir)
                args = shlex.split(text)
            elif name == "stdin":
                stdin = body
            elif name.startswith("file "):
                target = os.path.join(scratch, name[5:].strip())
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "w", encoding="utf-8", newline="") as f:
                    f.write(body)
            elif name == "stdout":
                stdout = body
            elif name == "stderr":
                stderr = body
            elif name == "exit":
                exit_code = int(body.strip())
            elif name.startswith("image "):
                image = name[6:].strip()
                shutil.copy(os.path.join(efi_dir, image), os.path.join(scratch, image))
            elif name.startswith("check "):
                checks.append((name[6:].strip(), body, False))
            elif name.startswith("bytes "):
                checks.append((name[6:].strip(), "".join(body.split()).lower(), True))
            elif name == "mask":
                masks += [re.compile(line, re.M) for line in body.splitlines() if line.strip()]
            elif name == "times":
                times += [line.split(None, 1) for line in body.splitlines() if line.strip()]
            else:
                print("unknown section '%s'" % name)
                return 2
        for target, stamp in times:
            seconds = calendar.timegm(time.strptime(stamp.strip(), "%Y-%m-%d %H:%M:%S"))
            os.utime(os.path.join(scratch, target), (seconds, seconds))
        command = [program, "--console", "plain", "--clock", "virtual", "--leak-check"] + args
        result = subprocess.run(command, input=stdin.encode(), cwd=scratch, capture_output=True, timeout=120)
        out = result.stdout.decode(errors="replace")
        err = result.stderr.decode(errors="replace")
        for mask in masks:
            out = mask.sub(lambda m: masked(m), out)
        ok = True
        if stdout is not None and out != stdout:
            show_diff("stdout", stdout, out)
            ok = False
        if stderr is not None and err != stderr:
            show_diff("stderr", stderr, err)
            ok = False
        elif stderr is None and err.strip():
            sys.stdout.write("unexpected stderr:\n" + err)
            ok = False
        if result.returncode != exit_code:
            print("exit code %d, expected %d" % (result.returncode, exit_code))
            ok = False
        for name, expected, binary in checks:
            path = os.path.join(scratch, name)
            if not os.path.exists(path):
                actual = "<missing>"
            elif binary:
                actual = open(path, "rb").read().hex()
            else:
                actual = open(path, encoding="utf-8", errors="replace").read()
            if actual == "<missing>" and expected.strip() == "<missing>":
                continue
            if actual != expected:
                show_diff("file " + name, expected, actual)
                ok = False
        if not ok:
            print("command: " + " ".join(shlex.quote(c) for c in command))
        return 0 if ok else 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
