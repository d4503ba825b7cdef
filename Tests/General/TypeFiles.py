#!/usr/bin/env python3
"""type on real files that nobody here wrote: licence texts and binaries
copied from /usr/share at test time, the same texts as CRLF batch files and
as UCS-2 with a byte-order mark, and a few files built to sit on the edges
of the rules (a mark at the start of a later chunk, an odd last byte, a file
of exactly one chunk). Every file is shown with -a, -u and without either,
each output redirected to a UCS-2 file and compared byte for byte with what
the model below says.

The model is written from the display rules alone:
  - the file is read in chunks of 4096 bytes until a chunk is shorter;
  - -a shows bytes, -u 16-bit characters (a chunk that starts with U+FEFF
    loses it); without either the first chunk decides: FF FE at its start
    means characters, anything else bytes;
  - CR shows as CR; LF as LF right after a CR (also when the CR ended the
    chunk before), else as CR LF;
    bytes 0x20-0x7E as themselves, other bytes as '.'; characters up to
    0x1F as '.', other characters as themselves;
  - an odd last byte of 16-bit text is a character with a zero high byte;
  - CR LF follows every file.

Usage: TypeFiles.py <uefi-shell>. Exits 77 (skipped) when /usr/share has
none of the candidate files.
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

CHUNK = 4096
SKIPPED = 77

TEXT_CANDIDATES = [
    "/usr/share/common-licenses/GPL-3",
    "/usr/share/common-licenses/Apache-2.0",
    "/usr/share/common-licenses/GFDL-1.3",
    "/usr/share/common-licenses/Artistic",
]
BINARY_PATTERNS = [
    "/usr/share/doc/*/changelog.Debian.gz",
    "/usr/share/zoneinfo/Europe/*",
    "/usr/share/locale/*/LC_MESSAGES/*.mo",
    "/usr/share/vim/*/lang/*/LC_MESSAGES/*.mo",
    "/usr/share/pixmaps/*.png",
]


def show(units, printable, before):
    """The text of one chunk; before is the unit that ended the chunk before."""
    out = []
    for u in units:
        if u == 0x0D:
            out.append(0x0D)
        elif u == 0x0A:
            if before != 0x0D:
                out.append(0x0D)
            out.append(0x0A)
        else:
            out.append(u if printable(u) else 0x2E)
        before = u
    return out, before


def model(data, mode):
    out, pos, before = [], 0, None
    while True:
        chunk = data[pos:pos + CHUNK]
        pos += len(chunk)
        if mode is None:
            mode = "u" if chunk[:2] == b"\xff\xfe" else "a"
        if mode == "a":
            text, before = show(list(chunk), lambda b: 0x20 <= b <= 0x7E, before)
            out += text
        else:
            padded = chunk + b"\0" * (len(chunk) % 2)
            chars = [padded[i] | padded[i + 1] << 8 for i in range(0, len(padded), 2)]
            if chars and chars[0] == 0xFEFF:
                chars = chars[1:]
            text, before = show(chars, lambda c: c > 0x1F, before)
            out += text
        if len(chunk) < CHUNK:
            break
    units = out + [0x0D, 0x0A]
    return b"\xff\xfe" + b"".join(u.to_bytes(2, "little") for u in units)


def first_existing(paths, count):
    found = []
    for path in paths:
        if os.path.isfile(path) and os.path.getsize(path) > CHUNK and path not in found:
            found.append(path)
        if len(found) == count:
            break
    return found


def non_ascii_text():
    # A real text with letters beyond ASCII: the first such copyright file.
    for path in sorted(glob.glob("/usr/share/doc/*/copyright")):
        try:
            data = open(path, "rb").read()
            text = data.decode("utf-8")
        except (OSError, UnicodeDecodeError):
            continue
        if any(ord(c) > 0x7F for c in text) and len(data) > CHUNK:
            return path, text
    return None, None


def fixtures():
    files = {}
    texts = first_existing(TEXT_CANDIDATES, 2)
    for n, path in enumerate(texts):
        data = open(path, "rb").read()
        text = data.decode("latin-1")
        files["t%d.txt" % n] = data
        files["t%d-crlf.nsh" % n] = data.replace(b"\n", b"\r\n")
        files["t%d-wide.txt" % n] = b"\xff\xfe" + text.replace("\n", "\r\n").encode("utf-16-le")
    intl_path, intl = non_ascii_text()
    if intl_path:
        files["intl.txt"] = intl.encode("utf-8")
        files["intl-wide.txt"] = b"\xff\xfe" + intl.encode("utf-16-le")
    binaries = []
    for pattern in BINARY_PATTERNS:
        binaries += first_existing(sorted(glob.glob(pattern)), 1)
    for n, path in enumerate(binaries):
        files["b%d.bin" % n] = open(path, "rb").read()
    if not files:
        return files, []
    base = files.get("t0.txt") or next(iter(files.values()))
    # A mark that starts the second chunk (dropped there too), and an odd
    # last byte; then a file of exactly one chunk and the empty file.
    wide = "x\n" * (CHUNK // 4 - 1) + "\r"  # with the mark: one chunk, ending in CR
    files["edges.txt"] = b"\xff\xfe" + wide.encode("utf-16-le") + b"\xff\xfe\n\0" + b"tail" + b"!"
    files["one-chunk.txt"] = base[:CHUNK]
    # A CR LF line end split by the chunk boundary, in bytes and in UCS-2.
    files["split-crlf.nsh"] = b"y" * (CHUNK - 1) + b"\r\nnext line\r\n"
    files["split-crlf-wide.txt"] = b"\xff\xfe" + ("z" * (CHUNK // 2 - 2) + "\r\nnext\r\n").encode("utf-16-le")
    files["empty.txt"] = b""
    return files, texts + ([intl_path] if intl_path else []) + binaries


def main():
    shell = os.path.abspath(sys.argv[1])
    files, sources = fixtures()
    if not sources:
        print("no candidate files under /usr/share: skipped")
        return SKIPPED
    scratch = tempfile.mkdtemp(prefix="type-files-")
    try:
        lines, expected = ["fs0:"], {}
        for name, data in sorted(files.items()):
            with open(os.path.join(scratch, name), "wb") as f:
                f.write(data)
            for mode in (None, "a", "u"):
                out = "out-%s-%s" % (mode or "auto", name)
                option = "-%s " % mode if mode else ""
                lines.append("type %s%s > %s" % (option, name, out))
                expected[out] = model(data, mode)
        command = [shell, "--console", "plain", "--clock", "virtual", "--leak-check", "-nostartup", "-noversion"]
        result = subprocess.run(command, input=("\n".join(lines) + "\n").encode(), cwd=scratch,
                                capture_output=True, timeout=300)
        failures = []
        if result.returncode != 0 or result.stderr.strip():
            failures.append("exit code %d, stderr: %s" % (result.returncode, result.stderr.decode(errors="replace")))
        for out, want in sorted(expected.items()):
            path = os.path.join(scratch, out)
            got = open(path, "rb").read() if os.path.exists(path) else None
            if got == want:
                continue
            if got is None:
                failures.append("%s: not written" % out)
                continue
            at = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), min(len(got), len(want)))
            failures.append("%s: %d bytes, expected %d; first difference at byte %d: got %s, expected %s" %
                            (out, len(got), len(want), at, got[at:at + 16].hex(), want[at:at + 16].hex()))
        print("sources: " + ", ".join(sources))
        print("%d outputs compared" % len(expected))
        for failure in failures:
            print("FAIL " + failure)
        return 1 if failures else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
