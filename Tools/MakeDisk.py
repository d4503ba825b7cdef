#!/usr/bin/env python3
"""Builds a raw disk image with a GPT (or MBR) partition table from FAT
partition images, without root: the partitions are made with mkfs.fat and
filled with mtools beforehand, then placed behind the headers written here.

  MakeDisk.py OUT.img PART1.img [PART2.img ...] [--mbr [--logical N]] [--esp]
  MakeDisk.py OUT.iso IMAGE1.img [IMAGE2.img ...] --cdrom

Each partition starts on a 1 MiB boundary. mtools reaches partition N of the
result as  -i OUT.img@@<offset>  (MakeDisk.py --offsets prints them).

--logical N puts the last N partitions of an MBR disk into an extended
partition, as logical partitions (numbered from 5), each behind an extended
boot record 1 MiB before it.

--cdrom writes an ISO 9660 image (2048-byte sectors) with an El Torito boot
catalog instead: the first image is the default entry, the others follow in
one section for EFI; all are "no emulation" images.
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


def layout(sizes, logical=0):
    """Start sector and sector count of every partition; logical ones get
    room for their extended boot record before them."""
    starts = []
    lba = ALIGN
    for i, size in enumerate(sizes):
        if i >= len(sizes) - logical:
            lba += ALIGN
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


def mbr_entry(boot, kind, start, count):
    return struct.pack("<BBBBBBBBII", boot, 0, 2, 0, kind, 0xFF, 0xFF, 0xFF, start, count)


def write_mbr(out, parts, logical=0, esp=False):
    primaries = parts[:len(parts) - logical]
    if len(primaries) + (1 if logical else 0) > 4:
        sys.exit("MakeDisk.py: an MBR holds at most four primary partitions (use --logical)")
    mbr = bytearray(SECTOR)
    for i, (start, count) in enumerate(primaries):
        kind = 0xEF if esp and i == 0 else 0x0C
        mbr[446 + 16 * i:462 + 16 * i] = mbr_entry(0x80 if i == 0 else 0, kind, start, count)
    if logical:
        inner = parts[len(primaries):]
        ext_start = inner[0][0] - ALIGN
        ext_end = inner[-1][0] + inner[-1][1]
        at = 446 + 16 * len(primaries)
        mbr[at:at + 16] = mbr_entry(0, 0x0F, ext_start, ext_end - ext_start)
        for k, (start, count) in enumerate(inner):
            ebr = bytearray(SECTOR)
            ebr[446:462] = mbr_entry(0, 0x0C, ALIGN, count)
            if k + 1 < len(inner):
                nxt = inner[k + 1][0] - ALIGN
                ebr[462:478] = mbr_entry(0, 0x05, nxt - ext_start, inner[k + 1][0] + inner[k + 1][1] - nxt)
            ebr[510:512] = b"\x55\xAA"
            out.seek((start - ALIGN) * SECTOR)
            out.write(ebr)
    mbr[440:444] = struct.pack("<I", 0x12345678)
    mbr[510:512] = b"\x55\xAA"
    out.seek(0)
    out.write(mbr)


CD_SECTOR = 2048


def both16(value):
    return struct.pack("<H", value) + struct.pack(">H", value)


def both32(value):
    return struct.pack("<I", value) + struct.pack(">I", value)


def directory_record(extent, size, name):
    body = both32(extent) + both32(size) + bytes(7) + bytes([0x02, 0, 0]) + both16(1) + bytes([len(name)]) + name
    record = bytes([33 + len(name) + (len(name) + 1) % 2, 0]) + body
    return record.ljust(record[0], b"\0")


def write_cdrom(out, images):
    """System area, volume descriptors (primary, boot record, terminator) at
    16-18, the boot catalog at 19, the root directory at 20, then the images."""
    catalog_lba, root_lba = 19, 20
    placed = []
    lba = 21
    for path in images:
        size = os.path.getsize(path)
        placed.append((path, lba, size))
        lba += (size + CD_SECTOR - 1) // CD_SECTOR
    total = lba
    out.truncate(total * CD_SECTOR)
    pvd = bytearray(CD_SECTOR)
    pvd[0:7] = b"\x01CD001\x01"
    pvd[40:72] = b"HOSTEDCD".ljust(32)
    pvd[80:88] = both32(total)
    pvd[120:124] = both16(1)
    pvd[124:128] = both16(1)
    pvd[128:132] = both16(CD_SECTOR)
    root = directory_record(root_lba, CD_SECTOR, b"\0")
    pvd[156:156 + len(root)] = root
    pvd[881] = 1
    boot = bytearray(CD_SECTOR)
    boot[0:7] = b"\x00CD001\x01"
    boot[7:39] = b"EL TORITO SPECIFICATION".ljust(32, b"\0")
    boot[0x47:0x4B] = struct.pack("<I", catalog_lba)
    end = bytearray(CD_SECTOR)
    end[0:7] = b"\xffCD001\x01"
    catalog = bytearray(CD_SECTOR)
    validation = bytearray(32)
    validation[0] = 1
    validation[1] = 0xEF
    validation[4:28] = b"Hosted".ljust(24, b"\0")
    validation[30:32] = b"\x55\xAA"
    checksum = (-sum(struct.unpack("<16H", bytes(validation)))) & 0xFFFF
    validation[28:30] = struct.pack("<H", checksum)
    catalog[0:32] = validation

    def entry(size, rba):
        sectors = (size + 511) // 512
        return struct.pack("<BBHBBHI", 0x88, 0, 0, 0, 0, sectors if sectors <= 0xFFFF else 1, rba).ljust(32, b"\0")

    catalog[32:64] = entry(placed[0][2], placed[0][1])
    if len(placed) > 1:
        header = struct.pack("<BBH", 0x91, 0xEF, len(placed) - 1).ljust(32, b"\0")
        catalog[64:96] = header
        for k, (_, rba, size) in enumerate(placed[1:]):
            catalog[96 + 32 * k:128 + 32 * k] = entry(size, rba)
    rootdir = bytearray(CD_SECTOR)
    dot = directory_record(root_lba, CD_SECTOR, b"\0")
    dotdot = directory_record(root_lba, CD_SECTOR, b"\1")
    rootdir[0:len(dot)] = dot
    rootdir[len(dot):len(dot) + len(dotdot)] = dotdot
    for sector, data in ((16, pvd), (17, boot), (18, end), (catalog_lba, catalog), (root_lba, rootdir)):
        out.seek(sector * CD_SECTOR)
        out.write(data)
    for path, rba, _ in placed:
        with open(path, "rb") as src:
            out.seek(rba * CD_SECTOR)
            out.write(src.read())
    return [rba * CD_SECTOR for _, rba, _ in placed]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("output")
    parser.add_argument("partitions", nargs="+")
    parser.add_argument("--mbr", action="store_true", help="an MBR table instead of a GPT")
    parser.add_argument("--logical", type=int, default=0, metavar="N",
                        help="with --mbr: the last N partitions are logical partitions")
    parser.add_argument("--cdrom", action="store_true", help="an ISO 9660 image with an El Torito catalog")
    parser.add_argument("--esp", action="store_true", help="mark the first partition as the EFI system partition")
    parser.add_argument("--seed", type=int, help="derive the GUIDs from this number (reproducible images)")
    parser.add_argument("--offsets", action="store_true", help="print each partition's byte offset")
    args = parser.parse_args()
    if args.cdrom:
        with open(args.output, "wb") as out:
            offsets = write_cdrom(out, args.partitions)
        if args.offsets:
            for offset in offsets:
                print(offset)
        return 0
    if args.logical and not args.mbr:
        sys.exit("MakeDisk.py: --logical needs --mbr")
    if args.logical >= len(args.partitions) + 1 or args.logical < 0:
        sys.exit("MakeDisk.py: --logical N needs at least N partitions")
    sizes = [os.path.getsize(p) for p in args.partitions]
    parts, end = layout(sizes, args.logical)
    total = end + ALIGN  # room for the backup GPT
    with open(args.output, "wb") as out:
        out.truncate(total * SECTOR)
        for (start, count), path in zip(parts, args.partitions):
            with open(path, "rb") as src:
                out.seek(start * SECTOR)
                out.write(src.read())
        if args.mbr:
            write_mbr(out, parts, args.logical, args.esp)
        else:
            write_gpt(out, parts, total, args.esp, args.seed)
    if args.offsets:
        for start, _ in parts:
            print(start * SECTOR)
    return 0


if __name__ == "__main__":
    sys.exit(main())
