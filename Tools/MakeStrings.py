#!/usr/bin/env python3
"""Turns a command group's message source into its HII string package.

The source is readable text:

    # comment
    package ShellStrings            name of the generated C++ symbols
    language en-US "English"        RFC 4646 code and its display name
    STR_SHELL_PROMPT 4 "%EShell> %N"
    STR_HELP_LS 120 "first line\\r\\n"
        "continued on the next line\\r\\n"

Each message has a name, a number (its string id, from 2 up: id 1 is the
language's own name) and text in C-style quotes; quoted pieces on the lines
that follow are appended. Escapes: \\r \\n \\t \\\\ \\" and \\uXXXX.

The output is a header with the numbers as EFI_STRING_ID constants and a
source file with the package blob: a 32-bit little-endian total length
(those 4 bytes included) followed by one string package (type 0x04) of
UCS-2 string blocks, ready for the HII database.

With --package-list SOURCE OUT.hpk the output is instead a whole HII package
list (its header, the string package and the end package) as raw bytes, the
form an image carries in its "HII" resource. Its GUID is derived from the
package name, so that a rebuild gives the same bytes.
"""
import re
import struct
import sys
import uuid

SIBT_END = 0x00
SIBT_STRING_UCS2 = 0x14
PACKAGE_STRINGS = 0x04


def fail(path, line, message):
    sys.stderr.write("%s:%d: %s\n" % (path, line, message))
    sys.exit(1)


def unescape(text, path, line):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        if i + 1 >= len(text):
            fail(path, line, "a lone backslash ends the text")
        n = text[i + 1]
        simple = {"r": "\r", "n": "\n", "t": "\t", "\\": "\\", '"': '"'}
        if n in simple:
            out.append(simple[n])
            i += 2
        elif n == "u":
            digits = text[i + 2:i + 6]
            if not re.fullmatch(r"[0-9A-Fa-f]{4}", digits):
                fail(path, line, "\\u needs four hexadecimal digits")
            out.append(chr(int(digits, 16)))
            i += 6
        else:
            fail(path, line, "unknown escape \\%s" % n)
    return "".join(out)


QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')


def parse(path):
    package = None
    language = None
    messages = {}
    names = set()
    current = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                current = current if line.startswith("#") else None
                continue
            if line.startswith('"'):
                if current is None:
                    fail(path, number, "a continuation line without a message")
                m = QUOTED.fullmatch(line)
                if not m:
                    fail(path, number, "a continuation line is one quoted text")
                messages[current][1].append(unescape(m.group(1), path, number))
                continue
            current = None
            word, _, rest = line.partition(" ")
            rest = rest.strip()
            if word == "package":
                package = rest
            elif word == "language":
                m = re.fullmatch(r'([A-Za-z0-9-]+)\s+"((?:[^"\\]|\\.)*)"', rest)
                if not m:
                    fail(path, number, 'write: language en-US "English"')
                language = (m.group(1), unescape(m.group(2), path, number))
            else:
                m = re.fullmatch(r'(\d+)\s+"((?:[^"\\]|\\.)*)"', rest)
                if not re.fullmatch(r"[A-Z][A-Z0-9_]*", word) or not m:
                    fail(path, number, 'write: NAME NUMBER "text"')
                sid = int(m.group(1))
                if sid < 2 or sid > 0xFFFE:
                    fail(path, number, "message numbers run from 2 to 65534")
                if sid in messages or word in names:
                    fail(path, number, "message %s (%d) is defined twice" % (word, sid))
                names.add(word)
                messages[sid] = (word, [unescape(m.group(2), path, number)])
                current = sid
    if package is None or language is None:
        fail(path, 1, "the source needs a package line and a language line")
    return package, language, messages


def ucs2(text, where):
    for ch in text:
        if ord(ch) > 0xFFFF:
            sys.stderr.write("%s: a character outside UCS-2\n" % where)
            sys.exit(1)
    return text.encode("utf-16-le") + b"\0\0"


def build_package(language, messages):
    code, display = language
    strings = {1: display}
    for sid, (_, pieces) in messages.items():
        strings[sid] = "".join(pieces)
    blocks = bytearray()
    expected = 1
    for sid in sorted(strings):
        # Unused numbers are empty strings, not skip blocks: some firmware
        # (U-Boot's HII string parser) knows only UCS-2 string blocks and the
        # end block, and refuses a whole package that holds a skip.
        for _ in range(sid - expected):
            blocks.append(SIBT_STRING_UCS2)
            blocks += b"\0\0"
        blocks.append(SIBT_STRING_UCS2)
        blocks += ucs2(strings[sid], "message %d" % sid)
        expected = sid + 1
    blocks.append(SIBT_END)
    language_bytes = code.encode("ascii") + b"\0"
    header_size = 46 + len(language_bytes)
    length = header_size + len(blocks)
    header = struct.pack("<I", (length & 0xFFFFFF) | (PACKAGE_STRINGS << 24))
    header += struct.pack("<II", header_size, header_size)
    header += b"\0" * 32  # language window
    header += struct.pack("<H", 1)  # the language name is string 1
    package = header + language_bytes + bytes(blocks)
    return struct.pack("<I", len(package) + 4) + package


PACKAGE_END = 0xDF
# The namespace of the GUIDs of generated package lists.
LIST_NAMESPACE = uuid.UUID("6f4c2a1e-93b5-4d07-8e61-2b7d0c95a3f4")


def build_package_list(name, language, messages):
    package = build_package(language, messages)[4:]
    end = struct.pack("<I", 4 | (PACKAGE_END << 24))
    guid = uuid.uuid5(LIST_NAMESPACE, name).bytes_le
    return guid + struct.pack("<I", 20 + len(package) + len(end)) + package + end


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--package-list":
        source, out = sys.argv[2:]
        package, language, messages = parse(source)
        with open(out, "wb") as f:
            f.write(build_package_list(package, language, messages))
        return 0
    if len(sys.argv) != 4:
        sys.stderr.write("usage: MakeStrings.py SOURCE OUT.h OUT.cpp | --package-list SOURCE OUT.hpk\n")
        return 2
    source, out_h, out_cpp = sys.argv[1:]
    package, language, messages = parse(source)
    blob = build_package(language, messages)
    guard = "// Generated from %s by Tools/MakeStrings.py; do not edit.\n" % source.split("/")[-1]
    with open(out_h, "w") as h:
        h.write(guard)
        h.write("#pragma once\n\n#include <Uefi.h>\n\n")
        for sid in sorted(messages):
            h.write("constexpr EFI_STRING_ID %s = %d;\n" % (messages[sid][0], sid))
        h.write("\n// The package blob: a 32-bit total length, then the string package.\n")
        h.write("extern const UINT8 %s[%d];\n" % (package, len(blob)))
    with open(out_cpp, "w") as c:
        c.write(guard)
        c.write('#include "%s"\n\n' % out_h.split("/")[-1])
        c.write("alignas(4) const UINT8 %s[%d] = {\n" % (package, len(blob)))
        for i in range(0, len(blob), 16):
            c.write("    " + ", ".join("0x%02x" % b for b in blob[i:i + 16]) + ",\n")
        c.write("};\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
