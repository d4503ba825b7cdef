#!/usr/bin/env python3
"""Makes the fuzz targets' seed inputs from the test suite: command lines
and scripts of the end-to-end cases, device-path texts of the unit tests,
string packages and FAT images made on the spot, the built UEFI images.

    MakeSeeds.py OUT_DIR [EFI_DIR]

writes OUT_DIR/<Target>/<n> for every target. The seeds are the start of a
corpus: a fuzz run merges them with Tests/Fuzz/Corpus/<Target> and keeps
what adds coverage (see Tests/Fuzz/run-fuzz --refresh).
"""
import glob
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def case_sections(path):
    sections, current = [], None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("--- "):
                current = [line[4:].strip(), []]
                sections.append(current)
            elif current is not None:
                current[1].append(line)
    return [(name, "".join(body)) for name, body in sections]


def suite_lines_and_scripts():
    lines, scripts = set(), set()
    for case in glob.glob(os.path.join(TESTS, "Cases", "**", "*.test"), recursive=True):
        for name, body in case_sections(case):
            if name == "stdin":
                lines.update(l.rstrip("\r") for l in body.split("\n") if l.strip())
            elif name == "args":
                try:
                    words = shlex.split(body)
                except ValueError:
                    continue
                # The startup command: the first word that is not an option.
                rest = [w for w in words if not w.startswith("-")]
                if rest:
                    lines.add(" ".join(rest))
            elif name.startswith("file ") and name.lower().endswith(".nsh"):
                scripts.add(body)
                lines.update(l.strip() for l in body.split("\n") if l.strip())
    return sorted(lines), sorted(scripts)


def device_path_texts():
    texts = set()
    for source in glob.glob(os.path.join(TESTS, "Unit", "DevicePath*.cpp")):
        with open(source, encoding="utf-8") as f:
            for match in re.finditer(r'u"([A-Za-z0-9]+\([^"]*)"', f.read()):
                texts.add(match.group(1).replace('\\\\', '\\'))
    return sorted(texts)


def string_package(strings, language=b"en-US"):
    """A package list with one string package: UCS-2 strings, then the end."""
    blocks = b""
    for s in strings:
        blocks += b"\x14" + s.encode("utf-16-le") + b"\0\0"  # EFI_HII_SIBT_STRING_UCS2
    blocks += b"\x00"  # EFI_HII_SIBT_END
    header_size = 4 + 4 + 4 + 2 * 16 + 2 + len(language) + 1
    body = struct.pack("<I", header_size) + struct.pack("<I", header_size) + b"\0" * 32 + b"\x01\x00"
    body += language + b"\0"
    package = struct.pack("<I", (4 + len(body) + len(blocks)) | (0x04 << 24)) + body + blocks
    end = struct.pack("<I", 4 | (0xDF << 24))
    content = package + end
    guid = bytes(range(16))
    return guid + struct.pack("<I", 20 + len(content)) + content


def fat_images(work):
    images = []
    if shutil.which("mkfs.fat") is None or shutil.which("mcopy") is None:
        return images
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    for kib, bits in ((64, 12), (200, 12)):
        image = os.path.join(work, f"fat{kib}.img")
        subprocess.run(["mkfs.fat", "-C", "-F", str(bits), image, str(kib)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        note = os.path.join(work, "note.txt")
        with open(note, "w") as f:
            f.write("a note\r\n" * 40)
        subprocess.run(["mmd", "-i", image, "::/SUB"], check=True, env=env)
        subprocess.run(["mcopy", "-i", image, note, "::/NOTE.TXT"], check=True, env=env)
        subprocess.run(["mcopy", "-i", image, note, "::/SUB/A long name.txt"], check=True, env=env)
        with open(image, "rb") as f:
            images.append(f.read())
    return images


def format_seeds():
    seeds = []
    for fmt, slots in ((b"%s and %a", [b"text\0", b"ascii"]), (b"%-10.3s|%5d|%,d|%x|%lX", [b"abcdef"]),
                       (b"%g %t %r %c %%", [bytes(range(16)), b"\x01" * 16]),
                       (b"%H%s%N %E%d%N ^%B %V", [b"h\0i\0"]), (b"%*d %.*s %08p", [])):
        data = bytes([len(slots)])
        for s in slots:
            data += b"\x01" + bytes([len(s)]) + s
        data += struct.pack("<16Q", *range(1, 17)) + b"\x07" + fmt
        seeds.append(data)
    return seeds


def write(out, target, items):
    folder = os.path.join(out, target)
    os.makedirs(folder, exist_ok=True)
    for n, item in enumerate(items):
        data = item.encode("utf-8") if isinstance(item, str) else item
        with open(os.path.join(folder, f"{n:04d}"), "wb") as f:
            f.write(data)


def main():
    out = sys.argv[1]
    efi = sys.argv[2] if len(sys.argv) > 2 else ""
    lines, scripts = suite_lines_and_scripts()
    write(out, "ExecuteLine", lines)
    write(out, "ExpandLine", lines)
    write(out, "Redirection", [l for l in lines if ">" in l or "<" in l] or lines)
    write(out, "Arguments", ["\x10" + l for l in lines])
    write(out, "Pipes", [l for l in lines if "|" in l or '"' in l] or lines)
    write(out, "Script", scripts)
    conditions = set()
    for s in scripts:
        for l in s.split("\n"):
            m = re.match(r"\s*if\s+(.*?)(\s+then)?\s*$", l, re.I)
            if m:
                conditions.add(m.group(1))
    write(out, "Conditions", ["\x00" + c for c in sorted(conditions)])
    write(out, "DevicePathText", ["\x01" + t for t in device_path_texts()])
    write(out, "Format", format_seeds())
    write(out, "HiiPackages", [string_package(["one", "two", "%s three"]),
                               string_package(["fr"], b"fr-FR")])
    with tempfile.TemporaryDirectory() as work:
        write(out, "FatImage", fat_images(work))
    images = [p for p in glob.glob(os.path.join(efi, "*.efi"))] if efi else []
    pe = []
    for p in sorted(images):
        with open(p, "rb") as f:
            pe.append(f.read())
    write(out, "PeImage", pe)


if __name__ == "__main__":
    main()
