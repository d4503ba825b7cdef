#!/usr/bin/env python3
"""Builds a raw disk image with a GPT (or MBR) partition table from FAT
partition images, without root: the partitions are made with mkfs.fat and
filled with mtools beforehand, then placed behind the headers written here.

  MakeDisk.py OUT.img PART1.img [PART2.img ...] [--mbr] [--esp]

Each partition starts on a 1 MiB boundary. mtools reaches partition N of the
result as  -i OUT.img@@<offset>  (MakeDisk.py --offsets prints them).
"""
import argparse
import os
import struct
import sys
import uuid
import zlib

SECTOR = 512
ALIGN = 2048  # sectors: 1 MiB
ESP_TYPE = uuid.UUID("C12A7328-F81F-11D2-BA4B-00A0C93EC93B")
DATA_TYPE = uuid.UUID("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7")


def guid_bytes(u):
    return u.bytes_le


def layout(sizes):
    """Start sector and sector count of every partition."""
    starts = []
    lba = ALIGN
    for size in sizes:
        count = (size + SECTOR - 1) // SECTOR
        starts.append((lba, count))
        lba += (count + ALIGN - 1) // ALIGN * ALIGN
    return starts, lba


def write_gpt(out, parts, total_sectors, esp, seed):
    entries = bytearray(128 * 128)
    rng = uuid.UUID(int=seed) if seed is not None else None
    for i, (start, count) in enumerate(parts):
        type_guid = ESP_TYPE if (esp and i == 0) else DATA_TYPE
        unique = uuid.UUID(int=(seed * 1000 + i + 1)) if rng else uuid.uuid4()
        name = ("EFI system" if type_guid == ESP_TYPE else "Data %d" % (i + 1)).encode("utf-16-le")
        entry = guid_bytes(type_guid) + guid_bytes(unique) + struct.pack("<QQQ", start, start + count - 1, 0)
        entry += name.ljust(72, b"\0")
        entries[i * 128:(i + 1) * 128] = entry
    entries_crc = zlib.crc32(bytes(entries)) & 0xFFFFFFFF
    last = total_sectors - 1
    disk_guid = uuid.UUID(int=seed * 7919 + 3) if rng else uuid.uuid4()

    def header(current, backup, table_lba):
        h = struct.pack("<8sIIIIQQQQ16sQIII", b"EFI PART", 0x00010000, 92, 0, 0, current, backup, 34,
                        last - 33, guid_bytes(disk_guid), table_lba, 128, 128, entries_crc)
        crc = zlib.crc32(h) & 0xFFFFFFFF
        h = h[:16] + struct.pack("<I", crc) + h[20:]
        return h.ljust(SECTOR, b"\0")

    # Protective MBR.
    mbr = bytearray(SECTOR)
    mbr[446:462] = struct.pack("<BBBBBBBBII", 0, 0, 2, 0, 0xEE, 0xFF, 0xFF, 0xFF, 1, min(last, 0xFFFFFFFF))
    mbr[510:512] = b"\x55\xAA"
    out.seek(0)
    out.write(mbr)
    out.write(header(1, last, 2))
    out.write(entries)
    out.seek((last - 32) * SECTOR)
    out.write(entries)
    out.write(header(last, 1, last - 32))


def write_mbr(out, parts):
    mbr = bytearray(SECTOR)
    for i, (start, count) in enumerate(parts[:4]):
        mbr[446 + 16 * i:462 + 16 * i] = struct.pack("<BBBBBBBBII", 0x80 if i == 0 else 0, 0, 2, 0, 0x0C,
                                                    0xFF, 0xFF, 0xFF, start, count)
    mbr[440:444] = struct.pack("<I", 0x12345678)
    mbr[510:512] = b"\x55\xAA"
    out.seek(0)
    out.write(mbr)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("output")
    parser.add_argument("partitions", nargs="+")
    parser.add_argument("--mbr", action="store_true", help="an MBR table instead of a GPT")
    parser.add_argument("--esp", action="store_true", help="mark the first partition as the EFI system partition")
    parser.add_argument("--seed", type=int, help="derive the GUIDs from this number (reproducible images)")
    parser.add_argument("--offsets", action="store_true", help="print each partition's byte offset")
    args = parser.parse_args()
    sizes = [os.path.getsize(p) for p in args.partitions]
    parts, end = layout(sizes)
    total = end + ALIGN  # room for the backup GPT
    with open(args.output, "wb") as out:
        out.truncate(total * SECTOR)
        for (start, count), path in zip(parts, args.partitions):
            with open(path, "rb") as src:
                out.seek(start * SECTOR)
                out.write(src.read())
        if args.mbr:
            write_mbr(out, parts)
        else:
            write_gpt(out, parts, total, args.esp, args.seed)
    if args.offsets:
        for start, _ in parts:
            print(start * SECTOR)
    return 0


if __name__ == "__main__":
    sys.exit(main())
