#!/usr/bin/env python3
"""The file commands (ls, cp, mv, rm, mkdir, cd, attrib, vol, map) on FAT
disk images made here with mkfs.fat, mtools and Tools/MakeDisk.py, checked
against what the FAT tools read on the same images.

  - Listings: exact ls, ls -r, ls -a, ls -sfo, map, map -v, map -sfo and vol
    outputs on a volume whose names, sizes, times and attributes are fixed
    here; every entry's time, size and attributes as the shell shows them
    agree field by field with mdir -a, mattrib and minfo; and the same files
    in a host directory list the same, apart from the differences stated in
    host_listing_from_fat().
  - Transfers: cp, mv, rm and mkdir between two FAT volumes of a SATA disk,
    a FAT12 USB stick and a host directory, each step followed by fsck.fat
    -n on every FAT volume and by diff -r of every volume (copied back with
    mcopy) against a model of what it must hold; the overwrite question
    answered y, n, a and c.
  - Bad input: names of 255 and 256 characters, names with wildcard
    characters, a volume that fills during cp -r, a read-only disk, a
    read-only file in a move, and Ctrl-C in the middle of a recursive copy.
  - Coherence: after one run of changes in a directory (and a copy of one
    of 2000 entries) that run's listing is what a fresh run and mdir read.
Skipped (77) when the FAT tools are missing.
"""
import calendar
import difflib
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MAKEDISK = os.path.join(HERE, "..", "..", "Tools", "MakeDisk.py")
TOOLS = ("mkfs.fat", "fsck.fat", "mcopy", "mmd", "mdel", "mattrib", "mdir", "minfo", "mlabel")
KIB = 1024

# The firmware clock of every run; whatever the shell writes on FAT carries
# it (FAT keeps local time, and the clock's zone is 0).
CLOCK = "2024-06-01 10:00:00"


def epoch(text):
    return calendar.timegm((int(text[0:4]), int(text[5:7]), int(text[8:10]), int(text[11:13]), int(text[14:16]),
                            int(text[17:19])))


def tool_env(when="2024-01-01 00:00:00"):
    # mtools stamps what it makes with SOURCE_DATE_EPOCH, in the zone TZ says.
    return dict(os.environ, TZ="UTC", MTOOLS_SKIP_CHECK="1", MTOOLS_TWENTY_FOUR_HOUR_CLOCK="1",
                SOURCE_DATE_EPOCH=str(epoch(when)))


def run(cmd, when="2024-01-01 00:00:00", check=True):
    r = subprocess.run(cmd, capture_output=True, env=tool_env(when))
    if check and r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), r.returncode, r.stderr.decode(errors="replace")))
    return r


class Failures(list):
    def text(self, what, expected, actual):
        if expected != actual:
            diff = difflib.unified_diff(expected.splitlines(True), actual.splitlines(True), "expected", "actual")
            self.append("%s:\n%s" % (what, "".join(diff)))

    def check(self, what, ok, detail=""):
        if not ok:
            self.append("%s%s" % (what, ("\n" + detail) if detail else ""))


# --- Volumes and disks ----------------------------------------------------------

class Entry:
    """A file or directory put on a volume: the name, the data (None for a
    directory), the modification time and the attributes (letters of
    "ahrs"; FAT files get the archive bit unless told otherwise)."""

    def __init__(self, path, data=None, when="2024-01-01 00:00:00", attrs=None):
        self.path, self.data, self.when = path, data, when
        self.attrs = attrs if attrs is not None else ("" if data is None else "a")


def fat_volume(path, fat, kib, label, serial, entries, scratch):
    args = ["mkfs.fat", "--invariant", "-i", serial, "-F", str(fat), "-C", path, str(kib)]
    if label:
        args[1:1] = ["-n", label]
    run(args)
    source = os.path.join(scratch, "entry.src")
    for e in entries:
        if e.data is None:
            run(["mmd", "-i", path, "::/" + e.path], when=e.when)
        else:
            with open(source, "wb") as f:
                f.write(e.data)
            os.utime(source, (epoch(e.when), epoch(e.when)))
            run(["mcopy", "-m", "-o", "-i", path, source, "::/" + e.path], when=e.when)
        change = ["+" + c if c in e.attrs else "-" + c for c in "ahrs"]
        run(["mattrib", "-i", path] + change + ["::/" + e.path])
    if os.path.exists(source):
        os.remove(source)


def host_volume(root, entries):
    """The same entries in a host directory. Hidden and system bits live in
    the hosted firmware's memory only, so they come from attrib commands
    (returned); read-only is the owner's write permission."""
    os.makedirs(root)
    lines = []
    for e in entries:
        target = os.path.join(root, *e.path.split("/"))
        if e.data is None:
            os.makedirs(target)
        else:
            with open(target, "wb") as f:
                f.write(e.data)
        bits = "".join(c for c in "hs" if c in e.attrs)
        if bits:
            lines.append("attrib " + " ".join("+" + c for c in bits) + " fs0:\\" + e.path.replace("/", "\\"))
    for e in sorted(entries, key=lambda e: -e.path.count("/")):
        target = os.path.join(root, *e.path.split("/"))
        os.utime(target, (epoch(e.when), epoch(e.when)))
        if "r" in e.attrs:
            os.chmod(target, os.stat(target).st_mode & ~stat.S_IWUSR)
    return lines


class Disk:
    """A disk image from partition images; partitions are reached with
    mtools as image@@offset and checked by fsck.fat on a copy."""

    def __init__(self, path, parts, scratch, mbr=False, seed=1):
        self.path, self.parts, self.scratch = path, parts, scratch
        args = [sys.executable, MAKEDISK, path] + parts + ["--seed", str(seed), "--offsets"] + (["--mbr"] if mbr else [])
        self.offsets = [int(line) for line in run(args).stdout.decode().split()]
        self.sizes = [os.path.getsize(p) for p in parts]

    def at(self, index):
        return "%s@@%d" % (self.path, self.offsets[index])

    def fsck(self, index):
        copy = os.path.join(self.scratch, "fsck.img")
        with open(self.path, "rb") as src, open(copy, "wb") as dst:
            src.seek(self.offsets[index])
            dst.write(src.read(self.sizes[index]))
        r = subprocess.run(["fsck.fat", "-n", copy], capture_output=True, text=True)
        os.remove(copy)
        return r.returncode == 0, r.stdout + r.stderr

    def digest(self):
        with open(self.path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()


def copy_back(image, into):
    """The whole volume as mcopy reads it, into a fresh host directory."""
    shutil.rmtree(into, ignore_errors=True)
    os.makedirs(into)
    run(["mcopy", "-s", "-n", "-i", image, "::", into])
    return into


def diff_trees(expected, actual):
    r = subprocess.run(["diff", "-r", expected, actual], capture_output=True, text=True)
    return r.returncode == 0, r.stdout + r.stderr


# --- The shell --------------------------------------------------------------------

def machine_text(disks=(), folders=(), keys=None):
    text = "[clock]\nstart = %s\n" % CLOCK
    if keys is not None:
        text += "[console]\nkeys = %s\n" % keys
    for d in disks:
        text += "[disk]\n" + "".join("%s = %s\n" % kv for kv in d.items())
    for f in folders:
        text += "[filesystem]\n" + "".join("%s = %s\n" % kv for kv in f.items())
    return text


def shell(program, failures, what, scratch, machine, lines=(), stdin=None):
    """Runs the shell on standard input (the lines, or stdin as given); every
    run must end well, with nothing on standard error (no sanitizer report,
    no pool memory left: --leak-check)."""
    path = os.path.join(scratch, "machine.txt")
    with open(path, "w") as f:
        f.write(machine)
    command = [program, "--machine", path, "--console", "plain", "--clock", "virtual", "--leak-check", "-nostartup",
               "-noversion", "-nomap"]
    text = stdin if stdin is not None else "".join(line + "\n" for line in lines)
    r = subprocess.run(command, input=text.encode(), cwd=scratch, capture_output=True, timeout=300)
    out, err = r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")
    failures.check("%s: exit %d" % (what, r.returncode), r.returncode == 0 and err == "", err[-3000:])
    return out


# --- What the FAT tools say ----------------------------------------------------------

MDIR_LINE = re.compile(r"^(.{8}) (.{3}) +(\d+|<DIR>) +(\d{4})-(\d\d)-(\d\d) +(\d+):(\d\d) ?(.*)$")


def mdir_entries(image):
    """Every entry of the volume as mdir -a -/ shows it: path -> (size or
    None for a directory, "YYYY-MM-DD", "HH:MM")."""
    # mdir fails on an empty volume; what it printed is all there is.
    out = run(["mdir", "-a", "-/", "-i", image, "::/"], check=False).stdout.decode("latin-1")
    entries, directory = {}, None
    for line in out.splitlines():
        if line.startswith("Directory for ::/"):
            directory = line[len("Directory for ::/"):].rstrip("/")
            continue
        m = MDIR_LINE.match(line)
        if directory is None or not m:
            continue
        base, ext, size, y, mo, d, h, mi, long_name = m.groups()
        name = long_name.strip() or (base.strip() + ("." + ext.strip() if ext.strip() else ""))
        path = (directory + "/" if directory else "") + name
        entries[path] = (None if size == "<DIR>" else int(size), "%s-%s-%s" % (y, mo, d), "%02d:%s" % (int(h), mi))
    return entries


def mattrib_letters(image):
    """path -> attribute letters (of "ashr") as mattrib -/ shows them."""
    out = run(["mattrib", "-/", "-i", image, "::/"]).stdout.decode("latin-1")
    letters = {}
    for line in out.splitlines():
        if len(line) > 13 and line[13:16] == "::/" and line[16:]:
            letters[line[16:]] = "".join(c.lower() for c, at in (("A", 2), ("S", 5), ("H", 6), ("R", 7))
                                         if line[at] == c)
    return letters


def minfo_layout(image):
    """The volume's geometry as minfo reads its boot sector."""
    out = run(["minfo", "-i", image, "::"]).stdout.decode("latin-1")

    def number(key):
        m = re.search(r"^%s: (\d+)" % re.escape(key), out, re.M)
        return int(m.group(1)) if m else 0

    sector = number("sector size")
    per_cluster = number("cluster size")
    total = number("small size") or number("big size")
    fat32 = re.search(r"^Big fatlen=(\d+)", out, re.M)
    fat_sectors = number("sectors per fat") or (int(fat32.group(1)) if fat32 else 0)
    root_slots = number("max available root directory slots")
    data = total - number("reserved (boot) sectors") - number("fats") * fat_sectors - root_slots * 32 // sector
    label = re.search(r'^disk label="(.*)"', out, re.M)
    return {"cluster": sector * per_cluster, "clusters": data // per_cluster, "root": root_slots * 32,
            "label": label.group(1).rstrip() if label else ""}


def mdir_free(image):
    out = run(["mdir", "-a", "-i", image, "::/"]).stdout.decode("latin-1")
    return int(re.search(r"^ +([\d ]+) bytes free", out, re.M).group(1).replace(" ", ""))


SFO_FILE = re.compile(r'^FileInfo,"(.*)","(\d+)","(\d+)","([adhrs]*)","(\d\d:\d\d:\d\d)","(\d\d)\.(\d\d)\.(\d{4})",'
                      r'"(\d\d:\d\d:\d\d)","(\d\d)\.(\d\d)\.(\d{4})","(\d\d:\d\d:\d\d)","(\d\d)\.(\d\d)\.(\d{4})"\r?$')


def sfo_records(out):
    """FileInfo records of ls -sfo output: full name -> fields."""
    records = {}
    for line in out.splitlines():
        m = SFO_FILE.match(line)
        if m:
            g = m.groups()
            records[g[0]] = {"size": int(g[1]), "physical": int(g[2]), "attrs": g[3],
                             "created": "%s-%s-%s %s" % (g[7], g[6], g[5], g[4]),
                             "accessed": "%s-%s-%s %s" % (g[11], g[10], g[9], g[8]),
                             "modified": "%s-%s-%s %s" % (g[15], g[14], g[13], g[12])}
    return records


# --- 1. Listings ------------------------------------------------------------------------

BIG = bytes((i * 7 + 3) % 256 for i in range(70000))
LONG_NAME = "A long file name.text"
GOLDEN = [
    Entry("readme.txt", b"read me first, then run\r\n", "2024-01-02 03:04:06"),
    Entry("big.bin", BIG, "2023-12-31 23:58:00"),
    Entry("run.nsh", b"echo run\r\n", "2024-02-29 12:00:00"),
    Entry("Tool.EFI", b"MZ" + bytes(4094), "2024-03-01 00:00:00"),
    Entry(LONG_NAME, b"x", "2024-01-05 06:07:08"),
    Entry("hidden.txt", b"not shown\r\n", "2024-01-02 03:04:06", "ah"),
    Entry("system.sys", b"system\r\n", "2024-01-02 03:04:08", "as"),
    Entry("locked.txt", b"read only\r\n", "2024-01-03 04:05:06", "ar"),
    Entry("secret.dat", b"hidden and read only\r\n", "2024-01-04 05:06:08", "hr"),
    Entry("docs", None, "2024-01-05 06:07:08"),
    Entry("docs/guide.txt", b"guide\r\n", "2024-01-05 06:07:10"),
    Entry("docs/inner", None, "2024-01-06 07:08:10"),
    Entry("docs/inner/deep.txt", b"deep\r\n", "2024-01-06 07:08:12"),
    Entry("docs/inner/notes.txt", b"notes\r\n", "2024-01-06 07:08:14", "ah"),
    Entry("empty", None, "2024-01-07 08:09:10"),
    Entry("Trash", None, "2024-01-08 09:10:12", "h"),
]
HOST_ROOT_TIME = "2024-01-01 00:00:00"

GOLDEN_MAP = r"""Shell> map
Mapping table
      FS1: Alias(s):HD1a65535a1:;BLK3:
          PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,00000000-0000-0000-0000-000000001389,0x800,0x8000)
      FS0: Alias(s):HD0c0b:;BLK1:
          PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)/HD(1,MBR,0x12345678,0x800,0x1000)
     BLK2: Alias(s):
          PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)
     BLK0: Alias(s):
          PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)
Shell> map -v
Mapping table
      FS1: Alias(s):HD1a65535a1:;BLK3:
          PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,00000000-0000-0000-0000-000000001389,0x800,0x8000)
         Handle:      [0A]
         Media Type:  HardDisk
         Removable:   No
         Current Dir: FS1:
      FS0: Alias(s):HD0c0b:;BLK1:
          PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)/HD(1,MBR,0x12345678,0x800,0x1000)
         Handle:      [0C]
         Media Type:  HardDisk
         Removable:   Yes
         Current Dir: FS0:
     BLK2: Alias(s):
          PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)
         Handle:      [09]
         Media Type:  Unknown
         Removable:   No
         Current Dir: BLK2:
     BLK0: Alias(s):
          PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)
         Handle:      [0B]
         Media Type:  Unknown
         Removable:   Yes
         Current Dir: BLK0:
Shell> map -sfo
ShellCommand,"map"
Mappings,"FS1:","PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,00000000-0000-0000-0000-000000001389,0x800,0x8000)",""
Mappings,"FS0:","PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)/HD(1,MBR,0x12345678,0x800,0x1000)",""
Mappings,"BLK2:","PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)",""
Mappings,"BLK0:","PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)",""
"""
GOLDEN_VOL = r"""Shell> vol fs0:
Volume  (rw)
2076672 bytes total disk space
2074624 bytes available on disk
2048 bytes in each allocation unit
Shell> vol fs1:\docs
Volume GOLDEN (rw)
16726016 bytes total disk space
16621568 bytes available on disk
2048 bytes in each allocation unit
Shell> """
GOLDEN_LS = r"""Shell> fs1:
FS1:\> ls
Directory of: FS1:\
01/05/2024  06:07                   1  A long file name.text
12/31/2023  23:58              70,000  big.bin
01/05/2024  06:07 <DIR>         2,048  docs
01/07/2024  08:09 <DIR>         2,048  empty
01/03/2024  04:05       r          11  locked.txt
01/02/2024  03:04                  25  readme.txt
02/29/2024  12:00                  10  run.nsh
03/01/2024  00:00               4,096  Tool.EFI
          6 File(s)      74,143 bytes
          2 Dir(s)
FS1:\> ls -a
Directory of: FS1:\
01/05/2024  06:07                   1  A long file name.text
12/31/2023  23:58              70,000  big.bin
01/05/2024  06:07 <DIR>         2,048  docs
01/07/2024  08:09 <DIR>         2,048  empty
01/02/2024  03:04                  11  hidden.txt
01/03/2024  04:05       r          11  locked.txt
01/02/2024  03:04                  25  readme.txt
02/29/2024  12:00                  10  run.nsh
01/04/2024  05:06       r          22  secret.dat
01/02/2024  03:04                   8  system.sys
03/01/2024  00:00               4,096  Tool.EFI
01/08/2024  09:10 <DIR>         2,048  Trash
          9 File(s)      74,184 bytes
          3 Dir(s)
FS1:\> ls -ah
Directory of: FS1:\
01/02/2024  03:04                  11  hidden.txt
01/04/2024  05:06       r          22  secret.dat
01/08/2024  09:10 <DIR>         2,048  Trash
          2 File(s)          33 bytes
          1 Dir(s)
FS1:\> ls -as
Directory of: FS1:\
01/02/2024  03:04                   8  system.sys
          1 File(s)           8 bytes
          0 Dir(s)
FS1:\> ls -ar
Directory of: FS1:\
01/03/2024  04:05       r          11  locked.txt
01/04/2024  05:06       r          22  secret.dat
          2 File(s)          33 bytes
          0 Dir(s)
FS1:\> ls -r
Directory of: FS1:\
01/05/2024  06:07                   1  A long file name.text
12/31/2023  23:58              70,000  big.bin
01/05/2024  06:07 <DIR>         2,048  docs
01/07/2024  08:09 <DIR>         2,048  empty
01/03/2024  04:05       r          11  locked.txt
01/02/2024  03:04                  25  readme.txt
02/29/2024  12:00                  10  run.nsh
03/01/2024  00:00               4,096  Tool.EFI
          6 File(s)      74,143 bytes
          2 Dir(s)
Directory of: FS1:\docs
01/05/2024  06:07 <DIR>         2,048  .
01/05/2024  06:07 <DIR>        16,384  ..
01/05/2024  06:07                   7  guide.txt
01/06/2024  07:08 <DIR>         2,048  inner
          1 File(s)           7 bytes
          3 Dir(s)
Directory of: FS1:\docs\inner
01/06/2024  07:08 <DIR>         2,048  .
01/06/2024  07:08 <DIR>         2,048  ..
01/06/2024  07:08                   6  deep.txt
          1 File(s)           6 bytes
          2 Dir(s)
Directory of: FS1:\empty
01/07/2024  08:09 <DIR>         2,048  .
01/07/2024  08:09 <DIR>        16,384  ..
          0 File(s)           0 bytes
          2 Dir(s)
Directory of: FS1:\Trash
01/08/2024  09:10 <DIR>         2,048  .
01/08/2024  09:10 <DIR>        16,384  ..
          0 File(s)           0 bytes
          2 Dir(s)
FS1:\> ls docs\inner
Directory of: FS1:\docs\inner
01/06/2024  07:08 <DIR>         2,048  .
01/06/2024  07:08 <DIR>         2,048  ..
01/06/2024  07:08                   6  deep.txt
          1 File(s)           6 bytes
          2 Dir(s)
FS1:\> cd docs
FS1:\docs\> ls -r *.txt
Directory of: FS1:\docs
01/05/2024  06:07                   7  guide.txt
          1 File(s)           7 bytes
          0 Dir(s)
Directory of: FS1:\docs\inner
01/06/2024  07:08                   6  deep.txt
          1 File(s)           6 bytes
          0 Dir(s)
FS1:\docs\> ls ..\*.EFI
Directory of: FS1:\
03/01/2024  00:00               4,096  Tool.EFI
          1 File(s)       4,096 bytes
          0 Dir(s)
FS1:\docs\> ls -sfo \
ShellCommand,"ls"
VolumeInfo,"GOLDEN","16726016","FALSE","16621568","2048"
FileInfo,"FS1:\readme.txt","25","2048","a","03:04:06","02.01.2024","00:00:00","02.01.2024","03:04:06","02.01.2024"
FileInfo,"FS1:\big.bin","70000","71680","a","23:58:00","31.12.2023","00:00:00","31.12.2023","23:58:00","31.12.2023"
FileInfo,"FS1:\run.nsh","10","2048","a","12:00:00","29.02.2024","00:00:00","29.02.2024","12:00:00","29.02.2024"
FileInfo,"FS1:\Tool.EFI","4096","4096","a","00:00:00","01.03.2024","00:00:00","01.03.2024","00:00:00","01.03.2024"
FileInfo,"FS1:\A long file name.text","1","2048","a","06:07:08","05.01.2024","00:00:00","05.01.2024","06:07:08","05.01.2024"
FileInfo,"FS1:\locked.txt","11","2048","ar","04:05:06","03.01.2024","00:00:00","03.01.2024","04:05:06","03.01.2024"
FileInfo,"FS1:\docs","2048","2048","d","06:07:08","05.01.2024","00:00:00","05.01.2024","06:07:08","05.01.2024"
FileInfo,"FS1:\empty","2048","2048","d","08:09:10","07.01.2024","00:00:00","07.01.2024","08:09:10","07.01.2024"
FS1:\docs\> """


def golden_disks(scratch):
    gold = os.path.join(scratch, "gold.img")
    fat_volume(gold, 16, 16 * KIB, "GOLDEN", "1234abcd", GOLDEN, scratch)
    stick = os.path.join(scratch, "stick.img")
    fat_volume(stick, 12, 2 * KIB, "", "0badcafe", [Entry("only.txt", b"on the stick\r\n", "2024-05-05 05:05:06")],
               scratch)
    sata = Disk(os.path.join(scratch, "gold-disk.img"), [gold], scratch, seed=5)
    usb = Disk(os.path.join(scratch, "stick-disk.img"), [stick], scratch, mbr=True)
    return sata, usb


def check_against_tools(failures, out, image, model, mapping):
    """The shell's FileInfo and VolumeInfo records against mdir, mattrib and
    minfo of the same volume, field by field, and the times against the
    model (mdir shows no seconds)."""
    records = sfo_records(out)
    listed = mdir_entries(image)
    letters = mattrib_letters(image)
    layout = minfo_layout(image)
    cluster = layout["cluster"]
    whens = {e.path: e.when for e in model}
    seen = set()
    for path, (size, date, clock) in sorted(listed.items()):
        name = mapping + "\\" + path.replace("/", "\\")
        seen.add(name)
        record = records.get(name)
        if record is None:
            failures.append("mdir lists %s, ls -a -r -sfo does not" % name)
            continue
        base = path.rsplit("/", 1)[-1]
        what = "%s: " % name
        is_dir = "d" in record["attrs"]
        failures.check(what + "directory or file", is_dir == (size is None), str(record))
        failures.check(what + "modification time", record["modified"][:16] == date + " " + clock,
                       "shell %s, mdir %s %s" % (record["modified"], date, clock))
        if size is not None:
            failures.check(what + "size", record["size"] == size, "shell %d, mdir %d" % (record["size"], size))
            physical = (size + cluster - 1) // cluster * cluster
            failures.check(what + "physical size", record["physical"] == physical,
                           "shell %d, clusters of minfo %d" % (record["physical"], physical))
        if base not in (".", ".."):
            want = letters.get(path)
            got = "".join(c for c in record["attrs"] if c != "d")
            failures.check(what + "attributes", want is not None and sorted(got) == sorted(want),
                           "shell %r, mattrib %r" % (got, want))
            if path in whens:
                failures.check(what + "time to the second", record["modified"] == whens[path],
                               "shell %s, written %s" % (record["modified"], whens[path]))
                failures.check(what + "creation time", record["created"] == whens[path],
                               "shell %s, written %s" % (record["created"], whens[path]))
        elif base == ".." and "/" not in path.rsplit("/", 1)[0]:
            # ".." of a directory in the root is the fixed root directory.
            failures.check(what + "root size", record["size"] == layout["root"],
                           "shell %d, minfo %d" % (record["size"], layout["root"]))
    for name in sorted(set(records) - seen):
        failures.append("ls -a -r -sfo lists %s, mdir does not" % name)
    volume = re.search(r'^VolumeInfo,"(.*)","(\d+)","( ?TRUE|FALSE)","(\d+)","(\d+)"\r?$', out, re.M)
    if volume is None:
        failures.append("no VolumeInfo record:\n" + out)
        return
    label, size, read_only, free, block = volume.groups()
    failures.check("VolumeInfo label", label == layout["label"], "shell %r, minfo %r" % (label, layout["label"]))
    failures.check("VolumeInfo size", int(size) == layout["clusters"] * cluster,
                   "shell %s, minfo %d clusters of %d" % (size, layout["clusters"], cluster))
    failures.check("VolumeInfo free space", int(free) == mdir_free(image),
                   "shell %s, mdir %d" % (free, mdir_free(image)))
    failures.check("VolumeInfo block size", int(block) == cluster, "shell %s, minfo %d" % (block, cluster))
    failures.check("VolumeInfo read-only", read_only == "FALSE", read_only)


LISTED = re.compile(r"^(\d\d)/(\d\d)/(\d{4})  (\d\d:\d\d) (<DIR>|     ) ([r ]) ([ \d,]{11})  (.*)$")


def check_listing_against_tools(failures, out, image, mapping):
    """Every line of a plain ls -a -r listing against mdir and mattrib: the
    date and time, <DIR>, the read-only mark and the size with its
    separators."""
    listed = mdir_entries(image)
    letters = mattrib_letters(image)
    directory, count = None, 0
    for line in out.splitlines():
        if line.startswith("Directory of: "):
            directory = line[len("Directory of: ") + len(mapping) + 1:].replace("\\", "/").strip("/")
            continue
        m = LISTED.match(line)
        if m is None or directory is None:
            continue
        count += 1
        month, day, year, clock, kind, mark, size, name = m.groups()
        path = (directory + "/" if directory else "") + name
        what = "%s\\%s in ls -a -r: " % (mapping, path.replace("/", "\\"))
        if path not in listed:
            failures.append(what + "mdir does not list it")
            continue
        tools_size, tools_date, tools_clock = listed[path]
        failures.check(what + "time", (year, month, day, clock) == tuple(tools_date.split("-")) + (tools_clock,),
                       "%s, mdir %s %s" % (line, tools_date, tools_clock))
        failures.check(what + "<DIR>", (kind == "<DIR>") == (tools_size is None), line)
        if tools_size is not None:
            failures.check(what + "size", size.strip() == "{:,}".format(tools_size), "%s, mdir %d" % (line, tools_size))
        if name not in (".", ".."):
            failures.check(what + "read-only mark", (mark == "r") == ("r" in letters.get(path, "")), line)
    failures.check("ls -a -r lists what mdir does", count == len(listed), "%d lines, mdir %d" % (count, len(listed)))


def host_listing_from_fat(text, model):
    """What ls must show on a host directory holding the files of a FAT
    listing. The two differ only where the file systems do:
      - a FAT directory reports the bytes allocated to it as its size (the
        fixed root of FAT12 and FAT16 for the ".." of a directory in the
        root); a host directory reports 0, so that GetInfo and SetInfo round
        trips never look like resizes;
      - a FAT ".." entry carries the stamp written when its directory was
        made; a host ".." is the parent directory itself, with its time;
      - likewise a host "." is the directory itself, hidden when the
        directory is, so that ls without -a leaves it out of the listing of
        a hidden directory; a FAT "." is an entry of its own, written with
        the directory bit alone.
    Everything else (names, order, sizes and times of files, attributes,
    summaries) must be the same."""
    times = {e.path.replace("/", "\\").lower(): e.when for e in model}
    hidden = {e.path.replace("/", "\\").lower() for e in model if "h" in e.attrs}
    out, directory, command, dropped = [], "", "", 0
    for line in text.replace("FS1:", "FS0:").replace("fs1:", "fs0:").splitlines(True):
        m = re.match(r"^(?:Shell|FS0:.*)> (.*)$", line)
        if m:
            command = m.group(1)
        m = re.match(r"Directory of: FS0:\\(.*)$", line)
        if m:
            directory, dropped = m.group(1).strip(), 0
        line = re.sub(r"^(.{17} <DIR> . )[ \d,]{11}", lambda m: m.group(1) + "%11d" % 0, line)
        if line.endswith("  ..\n"):
            parent = directory.rsplit("\\", 1)[0] if "\\" in directory else ""
            when = times.get(parent.lower(), HOST_ROOT_TIME)
            line = "%s/%s/%s  %s" % (when[5:7], when[8:10], when[0:4], when[11:16]) + line[17:]
        if line.endswith("  .\n") and directory.lower() in hidden and " -a" not in command:
            dropped += 1
            continue
        m = re.match(r"^( *)(\d+)( Dir\(s\)\n)$", line)
        if m and dropped:
            line = "%s%d%s" % (m.group(1), int(m.group(2)) - dropped, m.group(3))
        out.append(line)
    return "".join(out)


def listings(program, scratch, failures):
    sata, usb = golden_disks(scratch)
    machine = machine_text(disks=[{"image": sata.path}, {"image": usb.path, "attach": "usb", "port": "2"}])
    out = shell(program, failures, "map", scratch, machine, ["map", "map -v", "map -sfo", "vol fs0:", "vol fs1:\\docs"])
    failures.text("map and vol on FAT", GOLDEN_MAP + GOLDEN_VOL, out)
    lines = ["fs1:", "ls", "ls -a", "ls -ah", "ls -as", "ls -ar", "ls -r", "ls docs\\inner", "cd docs", "ls -r *.txt",
             "ls ..\\*.EFI"]
    out = shell(program, failures, "ls", scratch, machine, lines + ["ls -sfo \\"])
    failures.text("ls on FAT", GOLDEN_LS, out)
    fat_ls = out[:out.rfind("ls -sfo \\")]

    out = shell(program, failures, "ls -a -r -sfo", scratch, machine, ["ls -a -r -sfo fs1:\\"])
    # Every entry made, and "." and ".." in each of the four directories.
    failures.check("ls -a -r -sfo lists every entry", len(sfo_records(out)) == len(GOLDEN) + 8, out)
    check_against_tools(failures, out, sata.at(0), GOLDEN, "FS1:")
    fat_sfo = out
    out = shell(program, failures, "ls -a -r", scratch, machine, ["ls -a -r fs1:\\"])
    check_listing_against_tools(failures, out, sata.at(0), "FS1:")

    # The same files in a host directory, the only volume of its machine
    # (so FS0:), listed by the same lines.
    folder = os.path.join(scratch, "gold-folder")
    attribs = host_volume(folder, GOLDEN)
    os.utime(folder, (epoch(HOST_ROOT_TIME), epoch(HOST_ROOT_TIME)))
    machine = machine_text(folders=[{"path": folder, "label": "GOLDEN"}])
    out = shell(program, failures, "ls on a host directory", scratch, machine,
                attribs + [line.replace("fs1:", "fs0:") for line in lines])
    skip = sum(len("Shell> %s\n" % line) for line in attribs)
    failures.text("ls on a host directory against ls on FAT", host_listing_from_fat(fat_ls, GOLDEN), out[skip:])
    out = shell(program, failures, "ls -a -r -sfo on a host directory", scratch, machine,
                attribs + ["ls -a -r -sfo fs0:\\"])
    host = {name.replace("FS0:", "FS1:", 1): r for name, r in sfo_records(out).items()}
    fat = sfo_records(fat_sfo)
    failures.check("ls -a -r -sfo lists the same entries on both", sorted(host) == sorted(fat),
                   "host %s\nFAT  %s" % (sorted(host), sorted(fat)))
    # Beyond the differences of host_listing_from_fat(): the host keeps no
    # archive bit of its own (mtools sets it on every file it writes), its
    # blocks are 4096 bytes where the FAT clusters are 2048, and its
    # creation and access times are the host's (FAT keeps no access time).
    for name in sorted(set(host) & set(fat)):
        h, f = host[name], fat[name]
        dot = name.endswith("\\.") or name.endswith("\\..")
        same = h["modified"] == f["modified"] or name.endswith("\\..")
        same &= (h["attrs"] == f["attrs"].replace("a", "")) if not dot else ("d" in h["attrs"])
        same &= h["size"] == f["size"] or "d" in f["attrs"]
        failures.check("%s as the host lists it" % name, same, "host %s\nFAT  %s" % (h, f))


# --- 2. Transfers --------------------------------------------------------------------

DATA = bytes((i * 13 + 5) % 251 for i in range(70000))
TREE = [
    Entry("tree", None, "2024-02-01 01:00:00"),
    Entry("tree/a.txt", b"old a\r\n", "2024-02-01 01:00:02"),
    Entry("tree/b.txt", b"old b\r\n", "2024-02-01 01:00:04"),
    Entry("tree/c.txt", b"old c\r\n", "2024-02-01 01:00:06"),
    Entry("tree/d.txt", b"old d\r\n", "2024-02-01 01:00:08"),
    Entry("tree/Mixed Case Name.Txt", b"mixed\r\n", "2024-02-01 01:00:10"),
    Entry("tree/bin", None, "2024-02-01 01:00:12"),
    Entry("tree/bin/data.bin", DATA, "2024-02-01 01:00:14"),
    Entry("tree/bin/empty.dat", b"", "2024-02-01 01:00:16"),
    Entry("tree/sub", None, "2024-02-01 01:00:18"),
    Entry("tree/sub/deeper", None, "2024-02-01 01:00:20"),
    Entry("tree/sub/deeper/leaf.txt", b"leaf\r\n", "2024-02-01 01:00:22"),
    Entry("tree/emptydir", None, "2024-02-01 01:00:24"),
]


class Volumes:
    """The volumes of the transfer machine, with a model of what each must
    hold: FS0: a FAT12 USB stick, FS1: and FS2: the FAT16 and FAT32
    partitions of a SATA disk, FS3: a host directory."""

    def __init__(self, scratch):
        self.scratch = scratch
        os.makedirs(scratch, exist_ok=True)
        alpha, beta, stick = (os.path.join(scratch, n) for n in ("alpha.img", "beta.img", "usb.img"))
        fat_volume(alpha, 16, 16 * KIB, "ALPHA", "a1a1a1a1", TREE, scratch)
        fat_volume(beta, 32, 40000, "BETA", "b2b2b2b2", [], scratch)
        fat_volume(stick, 12, 4 * KIB, "STICK", "c3c3c3c3", [], scratch)
        self.sata = Disk(os.path.join(scratch, "sata-disk.img"), [alpha, beta], scratch, seed=7)
        self.usb = Disk(os.path.join(scratch, "usb-disk.img"), [stick], scratch, mbr=True)
        self.host = os.path.join(scratch, "host")
        os.makedirs(self.host)
        # mtools image names and fsck targets of the FAT volumes, by mapping.
        self.fat = {"FS0": (self.usb, 0), "FS1": (self.sata, 0), "FS2": (self.sata, 1)}
        self.model = {}
        for name in ("FS0", "FS1", "FS2", "FS3"):
            self.model[name] = os.path.join(scratch, "model", name)
            os.makedirs(self.model[name])
        for e in TREE:
            target = os.path.join(self.model["FS1"], *e.path.split("/"))
            if e.data is None:
                os.makedirs(target)
            else:
                with open(target, "wb") as f:
                    f.write(e.data)

    def machine(self, keys=None, sata_read_only=False):
        sata = {"image": self.sata.path, "read-only": "true"} if sata_read_only else {"image": self.sata.path}
        return machine_text(disks=[sata, {"image": self.usb.path, "attach": "usb"}], folders=[{"path": self.host}],
                            keys=keys)

    def image(self, mapping):
        disk, index = self.fat[mapping]
        return disk.at(index)

    def put(self, mapping, path, data):
        """Writes a file behind the shell's back, with mtools (and the
        directories above it that the volume lacks)."""
        parts = path.split("/")
        for depth in range(1, len(parts)):
            if not os.path.isdir(self.path(mapping, "/".join(parts[:depth]))):
                self.mkdir((mapping, "/".join(parts[:depth])))
                run(["mmd", "-i", self.image(mapping), "::/" + "/".join(parts[:depth])])
        source = os.path.join(self.scratch, "put.src")
        with open(source, "wb") as f:
            f.write(data)
        run(["mcopy", "-o", "-i", self.image(mapping), source, "::/" + path])
        with open(os.path.join(self.model[mapping], *path.split("/")), "wb") as f:
            f.write(data)

    # The model's side of each step.
    def path(self, mapping, path):
        return os.path.join(self.model[mapping], *path.split("/")) if path else self.model[mapping]

    def copy(self, source, target):
        (sm, sp), (tm, tp) = source, target
        src, dst = self.path(sm, sp), self.path(tm, tp)
        if os.path.isdir(src):
            shutil.copytree(src, dst)
        else:
            shutil.copyfile(src, dst)

    def move(self, source, target):
        self.copy(source, target)
        self.remove(source)

    def remove(self, where):
        p = self.path(*where)
        if os.path.isdir(p):
            shutil.rmtree(p)
        else:
            os.remove(p)

    def mkdir(self, where):
        os.makedirs(self.path(*where))

    def verify(self, failures, step):
        """fsck.fat -n on every FAT volume, and every volume against its
        model."""
        for mapping, (disk, index) in sorted(self.fat.items()):
            clean, report = disk.fsck(index)
            failures.check("%s: fsck.fat -n on %s" % (step, mapping), clean, report)
            back = copy_back(disk.at(index), os.path.join(self.scratch, "back", mapping))
            same, report = diff_trees(self.model[mapping], back)
            failures.check("%s: %s against its model" % (step, mapping), same, report)
        same, report = diff_trees(self.model["FS3"], self.host)
        failures.check("%s: FS3 against its model" % step, same, report)


def transfer_step(program, volumes, failures, step, lines, status, expected=None, stdin=None, keys=None,
                  then=None):
    """One run of the shell: the lines (or standard input, or the key
    script, as given), then lasterror, which must be status; the whole
    output when expected is given. Then the model takes the step's changes
    (then) and every volume is checked against it."""
    if keys is not None:
        out = shell(program, failures, step, volumes.scratch, volumes.machine(keys + "echo %lasterror%{enter}"),
                    stdin="")
    else:
        text = stdin if stdin is not None else "".join(line + "\n" for line in lines)
        out = shell(program, failures, step, volumes.scratch, volumes.machine(), stdin=text + "echo %lasterror%\n")
    tail = "echo %%lasterror%%\n%s\n" % status
    failures.check("%s: lasterror %s" % (step, status), tail in out[-len(tail) - 40:], out[-3000:])
    if expected is not None:
        failures.text(step, expected, out[:out.rfind("echo %lasterror%")])
    if then is not None:
        then()
    volumes.verify(failures, step)
    return out


OVERWRITE = "Destination file already exists.  Overwrite? Yes, No, All, Cancel "


def transfers(program, scratch, failures):
    v = Volumes(scratch)

    # Whole trees between the four volumes: FAT16 -> FAT32 -> host -> FAT12.
    transfer_step(program, v, failures, "cp -r FAT16 to FAT32", ["cp -q -r fs1:\\tree fs2:\\"], "0x0",
                  then=lambda: v.copy(("FS1", "tree"), ("FS2", "tree")))
    # What the shell writes on FAT carries the firmware clock's time.
    stamps = mdir_entries(v.image("FS2"))
    made = len(TREE) + 2 * sum(e.data is None for e in TREE)  # with "." and ".." of every directory
    failures.check("cp -r: the copies stamped with the firmware clock", len(stamps) == made and
                   all(date == "2024-06-01" and when == "10:00" for size, date, when in stamps.values()), str(stamps))
    transfer_step(program, v, failures, "cp -r FAT32 to host", ["cp -q -r fs2:\\tree fs3:\\"], "0x0",
                  then=lambda: v.copy(("FS2", "tree"), ("FS3", "tree")))
    transfer_step(program, v, failures, "cp -r to a missing directory",
                  ["cp -r fs3:\\tree fs0:\\backup"], "0x2", "Shell> cp -r fs3:\\tree fs0:\\backup\n"
                  "cp: 'fs0:\\backup' is not a directory.\nShell> ")
    transfer_step(program, v, failures, "cp -r host to FAT12", ["mkdir fs0:\\backup", "cp -q -r fs3:\\tree fs0:\\backup"],
                  "0x0", then=lambda: (v.mkdir(("FS0", "backup")), v.copy(("FS3", "tree"), ("FS0", "backup/tree"))))

    # Moves: a rename on one volume, a directory to another volume, a file
    # from the host to FAT and on into a directory.
    transfer_step(program, v, failures, "mv on one volume", ["mv fs2:\\tree\\sub fs2:\\moved"], "0x0",
                  "Shell> mv fs2:\\tree\\sub fs2:\\moved\nMoving FS2:\\tree\\sub -> fs2:\\moved\n- [ok]\nShell> ",
                  then=lambda: v.move(("FS2", "tree/sub"), ("FS2", "moved")))
    transfer_step(program, v, failures, "mv FAT32 to FAT12", ["mv fs2:\\moved fs0:\\"], "0x0",
                  then=lambda: v.move(("FS2", "moved"), ("FS0", "moved")))
    transfer_step(program, v, failures, "mv host to FAT16", ["mv fs3:\\tree\\a.txt fs1:\\"], "0x0",
                  then=lambda: v.move(("FS3", "tree/a.txt"), ("FS1", "a.txt")))
    transfer_step(program, v, failures, "mv into a directory", ["mv fs1:\\a.txt fs1:\\tree\\bin\\renamed.txt"], "0x0",
                  then=lambda: v.move(("FS1", "a.txt"), ("FS1", "tree/bin/renamed.txt")))
    # A directory moved down: its ".." must follow (fsck.fat checks it).
    transfer_step(program, v, failures, "mv of a directory into another",
                  ["mkdir fs1:\\up\\inside", "mv fs1:\\up fs1:\\tree\\sub\\deeper"], "0x0",
                  then=lambda: v.mkdir(("FS1", "tree/sub/deeper/up/inside")))

    transfer_step(program, v, failures, "rm -q of a tree", ["rm -q fs0:\\backup"], "0x0",
                  then=lambda: v.remove(("FS0", "backup")))
    transfer_step(program, v, failures, "mkdir", ["mkdir fs1:\\x\\y\\z fs3:\\m\\n fs2:\\tree fs0:\\moved\\deeper\\new"],
                  "0x2", "Shell> mkdir fs1:\\x\\y\\z fs3:\\m\\n fs2:\\tree fs0:\\moved\\deeper\\new\n"
                  "Directory 'fs2:\\tree' already exists.\nShell> ",
                  then=lambda: [v.mkdir(w) for w in (("FS1", "x/y/z"), ("FS3", "m/n"), ("FS0", "moved/deeper/new"))])

    # The overwrite question, answered by standard input: No keeps a
    # target, Yes replaces it, All replaces the rest without asking.
    for name in "abcd":
        v.put("FS1", "tree/%s.txt" % name, ("new %s\r\n" % name).encode())
    transfer_step(program, v, failures, "overwrite: n, y, a", [], "0x0", (
        "Shell> cp fs1:\\tree\\?.txt fs2:\\tree\n"
        "Copying FS1:\\tree\\a.txt -> FS2:\\tree\\a.txt\n" + OVERWRITE + "n\n"
        "Copying FS1:\\tree\\b.txt -> FS2:\\tree\\b.txt\n" + OVERWRITE + "y\n"
        "Copying FS1:\\tree\\c.txt -> FS2:\\tree\\c.txt\n" + OVERWRITE + "a\n"
        "Copying FS1:\\tree\\d.txt -> FS2:\\tree\\d.txt\n"
        "- [ok]\nShell> \nShell> "), stdin="cp fs1:\\tree\\?.txt fs2:\\tree\nnya\n",
        then=lambda: [v.copy(("FS1", "tree/%s.txt" % n), ("FS2", "tree/%s.txt" % n)) for n in "bcd"])

    # Cancel, typed as keys: the directory is entered (y), a.txt, absent
    # on the host since the move above, is copied without a question, and
    # the copy ends at b.txt with SHELL_ABORTED and no "- [ok]".
    transfer_step(program, v, failures, "overwrite: y, c", [], "0x15", (
        "Shell> cp -r fs1:\\tree fs3:\\\n"
        "Copying FS1:\\tree -> fs3:\\tree\n" + OVERWRITE + "y\n"
        "Copying FS1:\\tree\\a.txt -> fs3:\\tree\\a.txt\n"
        "Copying FS1:\\tree\\b.txt -> fs3:\\tree\\b.txt\n" + OVERWRITE + "c\n"
        "Shell> "), keys="cp -r fs1:\\tree fs3:\\{enter}yc",
        then=lambda: v.copy(("FS1", "tree/a.txt"), ("FS3", "tree/a.txt")))

    # mv asks as cp does: No leaves both files, Yes replaces the target and
    # takes the source away (another volume: a copy, then a delete).
    v.put("FS1", "tree/c.txt", b"newer c\r\n")
    transfer_step(program, v, failures, "mv: n, y", [], "0x0", (
        "Shell> mv fs1:\\tree\\b.txt fs2:\\tree\n"
        "Moving FS1:\\tree\\b.txt -> FS2:\\tree\\b.txt\n" + OVERWRITE + "n\n"
        "Shell> mv fs1:\\tree\\c.txt fs2:\\tree\n"
        "Moving FS1:\\tree\\c.txt -> FS2:\\tree\\c.txt\n" + OVERWRITE + "y\n"
        "- [ok]\n"
        "Shell> "), keys="mv fs1:\\tree\\b.txt fs2:\\tree{enter}nmv fs1:\\tree\\c.txt fs2:\\tree{enter}y",
        then=lambda: (v.remove(("FS2", "tree/c.txt")), v.move(("FS1", "tree/c.txt"), ("FS2", "tree/c.txt"))))

    # rm of a tree asks once for each directory that is not empty; n keeps
    # everything.
    transfer_step(program, v, failures, "rm: n", [], "0x15",
                  "Shell> rm fs0:\\moved\nRemove Subtree 'FS0:\\moved' [y/n]?n\nShell> ",
                  keys="rm fs0:\\moved{enter}n")
    deleted = lambda names: "".join("Deleting 'FS2:\\tree%s'\nDelete successful.\n" % n for n in names)
    transfer_step(program, v, failures, "rm: y", [], "0x0", "Shell> rm fs2:\\tree\n"
                  "Remove Subtree 'FS2:\\tree' [y/n]?y\n" +
                  deleted(("\\a.txt", "\\b.txt", "\\c.txt", "\\d.txt", "\\Mixed Case Name.Txt")) +
                  "Remove Subtree 'FS2:\\tree\\bin' [y/n]?y\n" +
                  deleted(("\\bin\\data.bin", "\\bin\\empty.dat", "\\bin", "\\emptydir", "")) +
                  "Shell> ", keys="rm fs2:\\tree{enter}yy", then=lambda: v.remove(("FS2", "tree")))

    # Labels and attributes as the FAT tools read them back.
    lines = ["vol fs1: -n Renamed", "vol fs0: -d", 'attrib +r +h +s -a "fs1:\\tree\\Mixed Case Name.Txt"',
             "attrib +h fs1:\\tree\\emptydir", "attrib -a fs1:\\tree\\?.txt", "attrib fs1:\\tree\\*"]
    transfer_step(program, v, failures, "vol and attrib", lines, "0x0", (
        "Shell> %s\nVolume RENAMED (rw)\n16726016 bytes total disk space\n%d bytes available on disk\n"
        "2048 bytes in each allocation unit\n"
        "Shell> %s\nVolume  (rw)\n4169728 bytes total disk space\n%d bytes available on disk\n"
        "2048 bytes in each allocation unit\n"
        "Shell> %s\nShell> %s\nShell> %s\nShell> %s\n"
        "Attrib: D     .\nAttrib: D     ..\nAttrib:       a.txt\nAttrib:       b.txt\nAttrib:       d.txt\n"
        "Attrib:   SHR Mixed Case Name.Txt\nAttrib: D     bin\nAttrib: D     sub\nAttrib: D  H  emptydir\nShell> ") %
        (lines[0], mdir_free(v.image("FS1")), lines[1], mdir_free(v.image("FS0")), lines[2], lines[3], lines[4],
         lines[5]))
    layout = minfo_layout(v.image("FS1"))
    failures.check("vol -n: the label in the boot sector", layout["label"] == "RENAMED", str(layout))
    label = run(["mlabel", "-s", "-i", v.image("FS1"), "::"]).stdout.decode()
    failures.check("vol -n: the label as mlabel reads it", label.strip() == "Volume label is RENAMED", label)
    label = run(["mlabel", "-s", "-i", v.image("FS0"), "::"]).stdout.decode()
    failures.check("vol -d: no label left", label.strip() == "Volume has no label", label)
    letters = mattrib_letters(v.image("FS1"))
    want = {"tree/Mixed Case Name.Txt": "shr", "tree/emptydir": "h", "tree/a.txt": "", "tree/b.txt": "",
            "tree/d.txt": "", "tree/bin/data.bin": "a", "tree/bin": ""}
    failures.check("attrib as mattrib reads it", all(letters.get(k) == w for k, w in want.items()), str(letters))


# --- 3. Bad input ------------------------------------------------------------------------

N255 = "n" * 251 + ".txt"
N256 = "m" * 252 + ".txt"
D255 = "d" * 255
MIB = 1024 * KIB


def status_steps(program, v, failures, step, pairs, then=None, read_only=False):
    """Runs command lines each followed by lasterror, in one run; pairs of
    (line, the output expected before lasterror, lasterror). Then the model
    takes the changes (then) and every volume is checked against it."""
    lines, expected = [], ""
    for line, out, status in pairs:
        lines += [line, "echo %lasterror%"]
        # The console echoes what is typed in rows of 80 columns.
        typed = "Shell> " + line
        typed = "\n".join(typed[at:at + 80] for at in range(0, len(typed), 80))
        expected += "%s\n%sShell> echo %%lasterror%%\n%s\n" % (typed, out, status)
    out = shell(program, failures, step, v.scratch, v.machine(sata_read_only=read_only), lines)
    short = lambda text: text.replace(N255, "<N255>").replace(N256, "<N256>").replace(D255, "<D255>")
    failures.text(step, short(expected + "Shell> "), short(out))
    if then is not None:
        then()
    v.verify(failures, step)


def long_names(program, v, failures):
    # 255 characters fit a FAT long name (and a host name); 256 do not,
    # and nothing is left behind by the refusals.
    v.put("FS1", "L" * 250 + ".long", b"made by mtools\r\n")
    status_steps(program, v, failures, "names of 255 and 256 characters", [
        ("cp fs1:\\tree\\b.txt fs1:\\" + N255, "Copying FS1:\\tree\\b.txt -> fs1:\\%s\n- [ok]\n" % N255, "0x0"),
        ("cp fs1:\\%s fs0:\\" % N255, "Copying FS1:\\%s -> fs0:\\%s\n- [ok]\n" % (N255, N255), "0x0"),
        ("mkdir fs2:\\" + D255, "", "0x0"),
        ("cp fs1:\\%s fs2:\\%s" % (N255, D255), "Copying FS1:\\%s -> FS2:\\%s\\%s\n- [ok]\n" % (N255, D255, N255),
         "0x0"),
        ("cp -q fs1:\\L* fs3:\\", "- [ok]\n", "0x0"),
        ("cp fs1:\\tree\\b.txt fs1:\\" + N256, "Copying FS1:\\tree\\b.txt -> fs1:\\%s\n"
         "cp: The destination file 'fs1:\\%s' failed to open with create.\n" % (N256, N256), "0xF"),
        ("cp fs1:\\tree\\b.txt fs3:\\" + N256, "Copying FS1:\\tree\\b.txt -> fs3:\\%s\n"
         "cp: The destination file 'fs3:\\%s' failed to open with create.\n" % (N256, N256), "0xF"),
        ("mkdir fs1:\\" + N256, "Directory 'fs1:\\%s' unable to create.\n" % N256, "0xF"),
        ("mv fs1:\\tree\\b.txt fs1:\\" + N256, "Moving FS1:\\tree\\b.txt -> fs1:\\%s\nmv: Status: Access Denied\n"
         % N256, "0xF"),
    ], then=lambda: (v.copy(("FS1", "tree/b.txt"), ("FS1", N255)), v.copy(("FS1", N255), ("FS0", N255)),
                     v.mkdir(("FS2", D255)), v.copy(("FS1", N255), ("FS2", D255 + "/" + N255)),
                     v.copy(("FS1", "L" * 250 + ".long"), ("FS3", "L" * 250 + ".long"))))


def wildcard_names(program, v, failures):
    # '*', '?', '<' and the like can be no FAT name: creating or renaming
    # to one is refused. '[' and ']' are fine on FAT, but the pattern
    # service reads them as a character set ([x].txt names x.txt), so only
    # a pattern such as ?x?.txt reaches such a file (mkdir and the target
    # of cp, which open names as they are, create them).
    v.put("FS1", "[x].txt", b"brackets\r\n")
    status_steps(program, v, failures, "names with wildcard characters", [
        ('cp fs1:\\tree\\b.txt "fs1:\\x*y.txt"', "Copying FS1:\\tree\\b.txt -> fs1:\\x*y.txt\n"
         "cp: The destination file 'fs1:\\x*y.txt' failed to open with create.\n", "0xF"),
        ('mkdir "fs1:\\q?"', "Directory 'fs1:\\q?' unable to create.\n", "0xF"),
        ('mv fs1:\\tree\\b.txt "fs1:\\tree\\a<b"', "Moving FS1:\\tree\\b.txt -> fs1:\\tree\\a<b\n"
         "mv: Status: Access Denied\n", "0xF"),
        ('mv fs1:\\tree\\b.txt fs1:\\tree\\a?', "Moving FS1:\\tree\\b.txt -> fs1:\\tree\\a?\n"
         "mv: Status: Access Denied\n", "0xF"),
        ("cp fs1:\\[x].txt fs2:\\", "cp: File not found - 'fs1:\\[x].txt'\n", "0xE"),
        ("cp fs1:\\?x?.txt fs2:\\", "Copying FS1:\\[x].txt -> fs2:\\[x].txt\n- [ok]\n", "0x0"),
        ("mkdir fs2:\\[z]", "", "0x0"),
        ("rm fs2:\\[z]", "rm: File not found - 'fs2:\\[z]'\n", "0xE"),
        ("rm fs2:\\?z?", "Deleting 'FS2:\\[z]'\nDelete successful.\n", "0x0"),
    ], then=lambda: v.copy(("FS1", "[x].txt"), ("FS2", "[x].txt")))


def full_volume(program, v, failures):
    # A tree larger than the 4 MiB stick: the files that fit are copied
    # whole, the first that does not is refused before anything of it is
    # written, and the copy stops there.
    for name, size in (("f1.bin", MIB), ("f2.bin", MIB), ("f3.bin", MIB), ("f4.bin", 3 * MIB // 2),
                       ("sub/g.bin", MIB // 2)):
        v.put("FS1", "fill/" + name, bytes((i * 31 + size) % 253 for i in range(size)))
    status_steps(program, v, failures, "cp -r onto a volume that fills", [
        ("cp -r fs1:\\fill fs0:\\", "Copying FS1:\\fill -> fs0:\\fill\n" +
         "".join("Copying FS1:\\fill\\%s -> fs0:\\fill\\%s\n" % (n, n) for n in ("f1.bin", "f2.bin", "f3.bin", "f4.bin")) +
         "cp: Copy failure: insufficient capacity on destination media.\n", "0xB"),
    ], then=lambda: (v.mkdir(("FS0", "fill")),
                     [v.copy(("FS1", "fill/" + n), ("FS0", "fill/" + n)) for n in ("f1.bin", "f2.bin", "f3.bin")]))

    # Room for the data of a file but not for the directory's growth as
    # well: the free-space check passes, the write fails, and the part
    # written is taken away again.
    for i in range(62):  # with "." and "..", one cluster of entries
        v.put("FS0", "d/e%02d" % i, b"")
    v.put("FS0", "filler.bin", bytes(mdir_free(v.image("FS0")) - 2 * 2048))
    v.put("FS1", "four.bin", b"4" * 4096)
    v.put("FS1", "two.bin", b"2" * 2048)
    status_steps(program, v, failures, "cp when the directory must grow", [
        ("cp fs1:\\four.bin fs0:\\d", "Copying FS1:\\four.bin -> FS0:\\d\\four.bin\n"
         "cp: writing 'FS0:\\d\\four.bin': IO Error \n", "0xB"),
        ("cp fs1:\\two.bin fs0:\\d", "Copying FS1:\\two.bin -> FS0:\\d\\two.bin\n- [ok]\n", "0x0"),
    ], then=lambda: v.copy(("FS1", "two.bin"), ("FS0", "d/two.bin")))
    failures.check("the stick is full", mdir_free(v.image("FS0")) == 0, str(mdir_free(v.image("FS0"))))
    # A directory needs a cluster of its own: on the full volume neither
    # cp -r nor mkdir can make one, and no entry is left behind.
    status_steps(program, v, failures, "directories on a full volume", [
        ("cp -r fs1:\\tree\\sub fs0:\\", "Copying FS1:\\tree\\sub -> fs0:\\sub\n"
         "cp: The destination directory 'fs0:\\sub' could not be created.\n", "0xF"),
        ("mkdir fs0:\\new", "Directory 'fs0:\\new' unable to create.\n", "0xF"),
        ("cp fs1:\\tree\\bin\\empty.dat fs0:\\", "Copying FS1:\\tree\\bin\\empty.dat -> fs0:\\empty.dat\n- [ok]\n",
         "0x0"),
    ], then=lambda: v.copy(("FS1", "tree/bin/empty.dat"), ("FS0", "empty.dat")))


def read_only_disk(program, v, failures):
    # Nothing changes the read-only disk, each refusal says why, and
    # reading from it still works.
    before = v.sata.digest()
    status_steps(program, v, failures, "a read-only disk", [
        ("cp fs0:\\fill\\f1.bin fs1:\\", "Copying FS0:\\fill\\f1.bin -> fs1:\\f1.bin\n"
         "cp: The destination file 'fs1:\\f1.bin' failed to open with create.\n", "0xF"),
        ("cp -q -r fs0:\\fill fs2:\\", "cp: The destination directory 'fs2:\\fill' could not be created.\n", "0xF"),
        ("cp -q fs0:\\fill\\f1.bin fs1:\\tree\\c.txt",
         "cp: The destination file 'FS1:\\tree\\c.txt' failed to open with create.\n", "0xF"),
        ("mkdir fs1:\\new", "Directory 'fs1:\\new' unable to create.\n", "0xF"),
        ("rm -q fs1:\\tree\\a.txt", "Delete error.  Couldn't open file: Write Protected\n", "0xF"),
        ("mv fs1:\\tree\\b.txt fs1:\\tree\\z.txt",
         "Cannot move to or from a read-only file or directory 'FS1:\\tree\\b.txt'\n", "0x2"),
        ("mv fs1:\\tree\\c.txt fs3:\\", "Cannot move to or from a read-only file or directory 'FS1:\\tree\\c.txt'\n",
         "0x2"),
        ("attrib +h fs1:\\tree\\d.txt", "attrib: File access error - 'fs1:\\tree\\d.txt'\n", "0xF"),
        ("vol fs1: -n NEW", "vol: Cannot open file - 'fs1:\\'\n", "0xF"),
        ("vol fs1:", "Volume ALPHA (r)\n16726016 bytes total disk space\n%d bytes available on disk\n"
         "2048 bytes in each allocation unit\n" % mdir_free(v.image("FS1")), "0x0"),
        ("cp -q fs1:\\tree\\bin\\data.bin fs3:\\", "- [ok]\n", "0x0"),
        ("ls -sfo fs1:\\tree\\a.txt", 'ShellCommand,"ls"\nVolumeInfo,"ALPHA","16726016"," TRUE","%d","2048"\n'
         'FileInfo,"FS1:\\tree\\a.txt","7","2048","a","01:00:02","01.02.2024","00:00:00","01.02.2024",'
         '"01:00:02","01.02.2024"\n' % mdir_free(v.image("FS1")), "0x0"),
    ], read_only=True, then=lambda: v.copy(("FS1", "tree/bin/data.bin"), ("FS3", "data.bin")))
    failures.check("the read-only disk is unchanged", v.sata.digest() == before)


def read_only_file(program, v, failures):
    # mv to another volume copies and then deletes the source; a read-only
    # file stops the delete. The move says so and fails, the copy is whole,
    # and whatever was not deleted yet stays where it was.
    v.put("FS1", "ro/first.txt", b"first\r\n")
    v.put("FS1", "ro/locked/kept.txt", b"kept\r\n")
    run(["mattrib", "-i", v.image("FS1"), "+r", "::/ro/locked/kept.txt"])
    v.put("FS1", "ro/last.txt", b"last\r\n")
    status_steps(program, v, failures, "mv of a tree with a read-only file", [
        ("mv fs1:\\ro fs3:\\", "Moving FS1:\\ro -> fs3:\\ro\nrm: 'FS1:\\ro\\locked\\kept.txt' is read-only\n"
         "mv: The source 'FS1:\\ro' was copied but could not be deleted.\n", "0xF"),
    ], then=lambda: (v.copy(("FS1", "ro"), ("FS3", "ro")), v.remove(("FS1", "ro/first.txt"))))
    failures.check("kept.txt is still read-only", mattrib_letters(v.image("FS1")).get("ro/locked/kept.txt") == "ar",
                   str(mattrib_letters(v.image("FS1"))))


def ctrl_c(program, v, failures):
    # Ctrl-C typed while a recursive copy is inside a file (the overwrite
    # questions hold the keys back until then): the copy stops at once and
    # says nothing more, the file cut short is taken away (its old version
    # went when Yes was answered), nothing after it is copied, and the
    # source is as it was.
    for name, size in (("brk/big1.bin", 300 * KIB), ("brk/big2.bin", 300 * KIB), ("brk/small.txt", 10)):
        v.put("FS1", name, bytes((i * 7 + size) % 251 for i in range(size)))
    v.put("FS2", "brk/big1.bin", b"old big1\r\n")
    transfer_step(program, v, failures, "Ctrl-C inside a file", [], "0x15", (
        "Shell> cp -r fs1:\\brk fs2:\\\n"
        "Copying FS1:\\brk -> fs2:\\brk\n" + OVERWRITE + "y\n"
        "Copying FS1:\\brk\\big1.bin -> fs2:\\brk\\big1.bin\n" + OVERWRITE + "y\n"
        "Shell> "), keys="cp -r fs1:\\brk fs2:\\{enter}yy{ctrl-c}", then=lambda: v.remove(("FS2", "brk/big1.bin")))


def bad_input(program, scratch, failures):
    v = Volumes(os.path.join(scratch, "bad"))
    for part in (long_names, wildcard_names, full_volume, read_only_disk, read_only_file, ctrl_c):
        part(program, v, failures)



# --- 4. What one run sees against what the disk holds -----------------------------------

def orphan_long_name(image, short):
    """Marks a short entry deleted and leaves its long-name entries behind,
    as a crash in the middle of a delete does."""
    with open(image, "r+b") as f:
        data = f.read()
        at = data.find(short)
        if at < 0 or at % 32:
            raise RuntimeError("no short entry %r" % short)
        f.seek(at)
        f.write(b"\xe5")


def coherence(program, scratch, failures):
    # The driver keeps what it read of a directory while it works in it
    # and changes that copy as it changes the disk. Whatever one run did,
    # its own listing must be what a fresh run reads from the disk and what
    # mdir reads: holes left by deletes filled again, long and short names,
    # renames, attributes, a label, a directory of 2000 entries, and a
    # short name whose checksum matches long-name entries left before its
    # slot (which then name it, as every reader of the disk sees).
    root = os.path.join(scratch, "coherence")
    os.makedirs(root)
    image = os.path.join(root, "cache.img")
    # longname-file.txt is empty: deleting its entry by hand frees nothing.
    entries = [Entry("c", None, "2024-03-01 00:00:00"), Entry("c/longname-file.txt", b"")]
    entries += [Entry("c/s%03d.txt" % i, b"short %d\r\n" % i) for i in range(40)]
    entries += [Entry("c/Long name %02d.text" % i, b"long %d\r\n" % i) for i in range(10)]
    fat_volume(image, 16, 16 * KIB, "CACHE", "cace0001", entries, root)
    for name in ["s%03d.txt" % i for i in range(5, 10)] + ["Long name 03.text"]:
        run(["mdel", "-i", image, "::/c/" + name])
    orphan_long_name(image, b"LONGNA~1TXT")
    tree = os.path.join(root, "big")
    os.makedirs(tree)
    for i in range(2000):
        with open(os.path.join(tree, "f%04d.dat" % i), "wb") as f:
            f.write(b"%d\r\n" % i)
    run(["mcopy", "-s", "-i", image, tree, "::/"])
    disk = Disk(os.path.join(root, "disk.img"), [image], root, seed=9)
    machine = machine_text(disks=[{"image": disk.path}])
    listings = ["ls -a -r -sfo fs0:\\"]
    work = ["fs0:", "cd c", "cp s001.txt LONGNA~1.TXT", "cp s001.txt new1.txt", 'cp s001.txt "A new long name.txt"',
            "rm -q s010.txt s011.txt", 'mv s020.txt "Renamed to long.txt"', 'mv "Long name 04.text" short4.txt',
            "attrib +h s030.txt", "attrib +r -a s031.txt", "mkdir sub", "cp -q s001.txt sub\\inside.txt",
            'rm -q "Long name 05.text"', "cp s002.txt s005.txt", "echo more >>a s012.txt", "vol fs0: -n CACHED",
            "mkdir fs0:\\copy", "cp -q -r fs0:\\big fs0:\\copy", "rm -q fs0:\\copy\\big\\f1*.dat"]
    out = shell(program, failures, "changes in one run", scratch, machine, work + listings)
    same_run = out[out.rfind("ShellCommand"):out.rfind("\n") + 1]
    out = shell(program, failures, "a fresh run", scratch, machine, listings)
    fresh = out[out.rfind("ShellCommand"):out.rfind("\n") + 1]
    failures.text("one run's listing against a fresh run's", fresh, same_run)
    records = sfo_records(fresh)
    failures.check("the short entry named by the long-name entries before it",
                   "FS0:\\c\\longname-file.txt" in records and "FS0:\\c\\LONGNA~1.TXT" not in records,
                   "\n".join(n for n in sorted(records) if "\\c\\" in n and "\\c\\s" not in n))
    failures.check("the copy of the large directory", sum(n.startswith("FS0:\\copy\\big\\f") for n in records) == 1000,
                   str(len(records)))
    check_against_tools(failures, fresh, disk.at(0), [], "FS0:")
    clean, report = disk.fsck(0)
    failures.check("fsck.fat -n after one run of changes", clean, report)
    back = copy_back(disk.at(0), os.path.join(root, "back"))
    for i in range(2000):
        name = "f%04d.dat" % i
        present = os.path.exists(os.path.join(back, "copy", "big", name))
        if present != (not name.startswith("f1")) or \
                (present and open(os.path.join(back, "copy", "big", name), "rb").read() != b"%d\r\n" % i):
            failures.append("copy\\big\\%s: %s" % (name, "present" if present else "missing"))
            break


def main():
    program = os.path.abspath(sys.argv[1])
    for tool in TOOLS:
        if shutil.which(tool) is None:
            print("skipped: %s is missing" % tool)
            return 77
    failures = Failures()
    scratch = tempfile.mkdtemp(prefix="filecommands-")
    try:
        for part in (listings, transfers, bad_input, coherence):
            part(program, scratch, failures)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
