#!/usr/bin/env python3
"""help on manual files from outside: a real manual page of this machine
(gzip'd roff from /usr/share/man, copied as <name>.man), checked against
this script's own reading of the page; a UCS-2 page; and files that are no
pages at all (binary, without a title, 10 MB), which must be refused or
read quickly without the shell's memory growing with them.

Usage: ManFiles.py UEFI-SHELL. Prints "N passed, M failed"; exits 77 when
the machine has no manual page that fits (there is nothing to compare).
"""
import gzip
import os
import random
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

LINE_CHARS = 511  # a 1024-byte line buffer, terminator included
DEFAULT_SECTIONS = "NAME,SYNOPSIS,OPTIONS,DESCRIPTION,EXAMPLES"
PROMPT = "FS0:\\> "


def run(shell, scratch, line, timeout=60):
    start = time.monotonic()
    r = subprocess.run([shell, "--console", "plain", "--clock", "virtual", "--leak-check", "-nostartup",
                        "-noversion", "-nomap"], input=("fs0:\n%s\n" % line).encode(), cwd=scratch,
                       capture_output=True, timeout=timeout)
    elapsed = time.monotonic() - start
    out = r.stdout.decode("utf-8", "replace")
    head = PROMPT + line + "\n"
    at = out.find(head)
    body = out[at + len(head):] if at >= 0 else out
    if body.endswith(PROMPT):
        body = body[:-len(PROMPT)]
    return body, r.returncode, r.stderr.decode("utf-8", "replace"), elapsed


# --- This script's reading of a page -------------------------------------------

def lines_of(text):
    for raw in text.split("\n"):
        line = raw.split("\0")[0][:LINE_CHARS]
        yield line.rstrip("\r")


def title_matches(line, name):
    m = re.match(r"[ \t]*\.TH[ \t]+([^ \t]*)([ \t]|$)", line)
    if not m or not m.group(2):
        return False
    word = m.group(1)
    return len(word) <= len(name) and name[:len(word)].upper() == word.upper()


def selected(sections, name):
    if sections is None:
        return True
    at = sections.find(name)
    return at >= 0 and (at + len(name) == len(sections) or sections[at + len(name)] == ",")


def expected_help(text, name, sections):
    """The help output for a page, or None when the page is refused."""
    lines = list(lines_of(text))
    if text.endswith("\n"):
        lines = lines[:-1]
    for i, line in enumerate(lines):
        if re.match(r"[ \t]*\.TH([ \t]|$)", line):
            break
    else:
        return None
    if not title_matches(lines[i], name):
        return None
    out, on = [], False
    for line in lines[i + 1:]:
        if line.startswith(".TH"):
            break
        if line.startswith("#"):
            continue
        if line.startswith(".SH"):
            on = selected(sections, line[3:].lstrip(" "))
            continue
        if on:
            out.append(line + "\r\n")
    if not out:
        return None
    return "".join(out).rstrip("\r\n ").replace("\r\n", "\n") + "\n"


def no_help(name):
    return "No help could be found for command '%s'.\n" % name


# --- Choosing a real page ------------------------------------------------------

def shell_commands(shell, scratch):
    body, _, _, _ = run(shell, scratch, "help")
    return {m.group(1).lower() for m in re.finditer(r"^(\S+) +- ", body, re.M)}


def real_page(builtins):
    """A small, plain-ASCII section-1 page with an unquoted title, named
    like no built-in command."""
    directory = "/usr/share/man/man1"
    if not os.path.isdir(directory):
        return None
    for entry in sorted(os.listdir(directory)):
        m = re.fullmatch(r"([a-z][a-z0-9_-]*)\.1\.gz", entry)
        if not m or m.group(1) in builtins:
            continue
        try:
            with gzip.open(os.path.join(directory, entry)) as f:
                data = f.read(40000)
        except OSError:
            continue
        if not 2000 <= len(data) < 40000 or any(b > 0x7E or (b < 0x20 and b not in b"\t\n") for b in data):
            continue
        text = data.decode("ascii")
        if "%" in text or "^" in text or ".so " in text:
            continue
        name = m.group(1)
        sections = re.findall(r"^\.SH (.*)$", text, re.M)
        if "NAME" not in sections or len(sections) < 3:
            continue
        if expected_help(text, name, "NAME") is None:
            continue
        return name, data
    return None


def main():
    shell = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="manfiles-")
    passed = failed = 0

    def check(what, condition, detail=""):
        nonlocal passed, failed
        if condition:
            passed += 1
        else:
            failed += 1
            sys.stdout.write("FAILED: %s\n%s\n" % (what, detail))

    def compare(what, name, text, sections, option):
        body, code, err, _ = run(shell, scratch, "help %s%s" % (name, option))
        want = expected_help(text, name, sections) or no_help(name)
        check(what, body == want and code == 0 and err == "",
              "expected:\n%r\nactual:\n%r\nstderr: %s" % (want[:2000], body[:2000], err))

    try:
        page = real_page(shell_commands(shell, scratch))
        if page is None:
            print("skipped: no manual page of this machine fits")
            return 77
        name, data = page
        with open(os.path.join(scratch, name + ".man"), "wb") as f:
            f.write(data)
        text = data.decode("ascii")
        print("real page: %s (%d bytes)" % (name, len(data)))
        compare("%s: default sections" % name, name, text, DEFAULT_SECTIONS, "")
        compare("%s: -verbose" % name, name, text, None, " -verbose")
        compare("%s: -usage" % name, name, text, "NAME,SYNOPSIS", " -usage")
        compare("%s: -section NAME" % name, name, text, "NAME", " -section NAME")

        # The same page in UCS-2 with its byte-order mark.
        with open(os.path.join(scratch, "wide.man"), "wb") as f:
            f.write(b"\xff\xfe" + text.replace(".TH " + name.upper(), ".TH wide", 1)
                    .replace(".TH " + name, ".TH wide", 1).encode("utf-16-le"))
        wide = text.replace(".TH " + name.upper(), ".TH wide", 1).replace(".TH " + name, ".TH wide", 1)
        compare("UCS-2 page", "wide", wide, DEFAULT_SECTIONS, "")

        # Files that are no pages.
        rng = random.Random(7)
        with open(os.path.join(scratch, "binary.man"), "wb") as f:
            f.write(bytes(rng.randrange(256) for _ in range(65536)))
        body, code, err, _ = run(shell, scratch, "help binary")
        check("binary file", body == no_help("binary") and err == "", repr(body[:500]) + err)
        with open(os.path.join(scratch, "untitled.man"), "w") as f:
            f.write(".SH NAME\nno title anywhere\n" * 100)
        body, code, err, _ = run(shell, scratch, "help untitled")
        check("no title", body == no_help("untitled") and err == "", repr(body[:500]) + err)

        # 10 MB: a page whose bulk lies in a section help does not show, one
        # whose bulk is shown (cut at the parser's limit), and 10 MB of
        # bytes without a title.
        filler = ("x" * 99 + "\n") * 100000
        with open(os.path.join(scratch, "big.man"), "w") as f:
            f.write(".TH big 0 \"ten megabytes\"\n.SH NAME\nA big page.\n.SH BULK\n" + filler)
        with open(os.path.join(scratch, "bigshown.man"), "w") as f:
            f.write(".TH bigshown 0 \"ten megabytes shown\"\n.SH NAME\n" + filler)
        with open(os.path.join(scratch, "bigbinary.man"), "wb") as f:
            f.write(bytes(rng.randrange(1, 256) for _ in range(1 << 20)) * 10)
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        for what, line, want in [("10 MB page", "help big", "A big page.\n"),
                                 ("10 MB shown", "help bigshown -section NAME", None),
                                 ("10 MB of bytes", "help bigbinary", no_help("bigbinary"))]:
            body, code, err, elapsed = run(shell, scratch, line, timeout=120)
            if want is None:
                ok = body.startswith("x" * 99 + "\n") and 990000 <= len(body) <= 1000001
            else:
                ok = body == want
            check(what, ok and code == 0 and err == "" and elapsed < 30,
                  "%r... (%d characters) in %.1f s, exit %d, %s" % (body[:200], len(body), elapsed, code, err[:500]))
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        check("memory stays bounded", peak < max(before, 1) + 400 * 1024, "peak %d KiB" % peak)
    finally:
        shutil.rmtree(scratch)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
