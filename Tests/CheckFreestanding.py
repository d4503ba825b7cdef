#!/usr/bin/env python3
"""Checks that the shell's own sources stay freestanding.

1. Every #include <...> in Application/ and Library/ names a freestanding
   C++ header of the allowed list or a header of this project.
2. The native shell library needs no symbol it does not define itself,
   except the compiler's memory primitives.
"""
import os
import re
import subprocess
import sys

ALLOWED = {"cstdint", "cstddef", "type_traits", "utility", "new", "limits", "initializer_list", "concepts", "bit"}
PROJECT = ("Uefi.h", "Uefi/", "Protocol/", "Guid/", "IndustryStandard/", "Library/", "Application/", "Strings/",
           "Platform/Efi/")
RUNTIME = {"memcpy", "memmove", "memset", "memcmp"}


def check_includes(root):
    bad = []
    for top in ("Application", "Library"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        m = re.match(r'\s*#\s*include\s*[<"]([^>"]+)[>"]', line)
                        if not m:
                            continue
                        header = m.group(1)
                        if header in ALLOWED or header.startswith(PROJECT):
                            continue
                        bad.append("%s:%d: #include <%s> is not freestanding" % (path, number, header))
    return bad


def check_symbols(library):
    out = subprocess.run(["nm", "--undefined-only", library], capture_output=True, text=True).stdout
    undefined = {line.split()[-1] for line in out.splitlines() if line.strip() and not line.endswith(":")}
    out = subprocess.run(["nm", "--defined-only", library], capture_output=True, text=True).stdout
    defined = {line.split()[-1] for line in out.splitlines() if len(line.split()) >= 3}
    missing = sorted(s for s in undefined - defined - RUNTIME)
    names = subprocess.run(["c++filt"], input="\n".join(missing), capture_output=True, text=True).stdout.split("\n")
    return ["the shell library needs %s from outside" % n for n in names if n]


def main():
    root, library = sys.argv[1], sys.argv[2]
    problems = check_includes(root) + check_symbols(library)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
