#!/usr/bin/env python3
"""The shell on real disk images, checked against the FAT tools.

A machine with a USB stick (port 1, interface 0, one FAT12 partition) and a
SATA disk whose GPT holds two FAT partitions (FAT16 and FAT32), all made
here with mkfs.fat, mtools and Tools/MakeDisk.py:
  - the mapping table and `path` are exactly what consistent naming gives
    (the stick, first in the identity table, is HD0b0b:);
  - a file pattern one level down (fs1:\\*\\*.nsh) finds the scripts there and
    nothing deeper, and never walks into "." or "..";
  - files put there by mtools read back through the shell byte for byte, and
    files the shell writes (new, renamed, deleted, in bulk) read back through
    mtools byte for byte, with fsck.fat -n finding nothing;
  - a copy that does not fit a volume fails, says so, leaves no partial file
    and no damage.
A second machine has a disk of every attachment (floppy, ATA CD drive, USB
sticks holding a CD image and a GPT, SCSI with MBR, bare SATA): the kind,
index and letters of each consistent name.
Skipped (77) when the FAT tools are missing.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from DiskTools import MAKEDISK, MIB, fat_image, make_disk, missing, partition, run, shell  # noqa: E402


EXPECTED_MAP = """Mapping table
      FS0: Alias(s):HD0b0b:;BLK1:
          PciRoot(0x0)/Pci(0x14,0x0)/USB(0x1,0x0)/HD(1,GPT,00000000-0000-0000-0000-0000000007D1,0x800,0x4000)
      FS1: Alias(s):HD1a65535a1:;BLK3:
          PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,00000000-0000-0000-0000-0000000003E9,0x800,0x8000)
      FS2: Alias(s):HD1a65535a2:;BLK4:
          PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(2,GPT,00000000-0000-0000-0000-0000000003EA,0x8800,0x13880)
     BLK0: Alias(s):
          PciRoot(0x0)/Pci(0x14,0x0)/USB(0x1,0x0)
     BLK2: Alias(s):
          PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)
"""
EXPECTED_PATH = r"FS0:\efi\tools\;FS0:\efi\boot\;FS0:\;FS1:\efi\tools\;FS1:\efi\boot\;FS1:\;" \
                r"FS2:\efi\tools\;FS2:\efi\boot\;FS2:\""[:-1]

WRITER = r"""echo -off
mkdir many
for %i run (1 120)
  echo file %i >a many\f%i.txt
endfor
for %i run (1 120 2)
  mv many\f%i.txt many\renamed%i.txt
endfor
for %i run (2 120 4)
  rm -q many\f%i.txt
endfor
cp -q from-tools.bin many\copied.bin
echo hello from the shell > greeting.txt
"""










# One disk of every attachment, each name worked out by hand: the floppy's
# unit 25 is ba; the USB stick that says it is a disk (sub-class 6) but
# holds a CD image is a CD, the one that says floppy (4) stays a floppy
# under its GPT partition; the ATA CD drive is secondary master (2, c); the
# SCSI disk's target 25 is ba again; the SATA disk without a partition
# table is unclassified. The two sticks share the identity index 0.
KINDS_MACHINE = """[disk]
image = floppy.img
attach = floppy
unit = 25
[disk]
image = stick-cd.iso
attach = usb
port = 26
usb-subclass = 6
block-size = 2048
[disk]
image = stick-floppy.img
attach = usb
port = 2
usb-subclass = 4
[disk]
image = drive.iso
attach = cdrom
[disk]
image = scsi.img
attach = scsi
target = 25
lun = 1
[disk]
image = bare.img
"""
KINDS_MAP = """Mapping table
    FP1ba: Alias(s):FS2:;BLK4:
          PciRoot(0x0)/Pci(0x1F,0x0)/Floppy(0x19)
  CD0bb0a: Alias(s):FS0:;BLK1:
          PciRoot(0x0)/Pci(0x14,0x0)/USB(0x1A,0x0)/CDROM(0x0,0x15,0x200)
   FP0c0b: Alias(s):FS1:;BLK3:
          PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)/HD(1,GPT,00000000-0000-0000-0000-000000000FA1,0x800,0x800)
    CD2c0: Alias(s):FS3:;BLK6:
          PciRoot(0x0)/Pci(0x1F,0x1)/Ata(0x0)/CDROM(0x0,0x15,0x200)
  HD4ba1b: Alias(s):FS5:;BLK9:
          PciRoot(0x0)/Pci(0x3,0x0)/Scsi(0x19,0x1)/HD(1,MBR,0x12345678,0x800,0x800)
  HD4ba1c: Alias(s):FS6:;BLK10:
          PciRoot(0x0)/Pci(0x3,0x0)/Scsi(0x19,0x1)/HD(2,MBR,0x12345678,0x1000,0x800)
F3a65535a: Alias(s):FS4:;BLK7:
          PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)
"""


def kinds_of_disk(program, scratch):
    """Consistent names of disks on every kind of attachment."""
    here = os.path.join(scratch, "kinds")
    os.mkdir(here)
    volume = os.path.join(here, "volume.img")
    fat_image(volume, 12, 1024, {})
    fat_image(os.path.join(here, "floppy.img"), 12, 1440, {})
    fat_image(os.path.join(here, "bare.img"), 12, 1024, {})
    run([sys.executable, MAKEDISK, os.path.join(here, "stick-cd.iso"), volume, "--cdrom"])
    run([sys.executable, MAKEDISK, os.path.join(here, "drive.iso"), volume, "--cdrom"])
    make_disk(os.path.join(here, "stick-floppy.img"), [volume], 4)
    run([sys.executable, MAKEDISK, os.path.join(here, "scsi.img"), volume, volume, "--mbr"])
    machine = os.path.join(here, "machine.txt")
    with open(machine, "w") as f:
        f.write(KINDS_MACHINE)
    r = shell(program, machine, ["map -c"], here)
    out = r.stdout.decode(errors="replace")
    expected = "Shell> map -c\n" + KINDS_MAP + "Shell> "
    if r.returncode != 0 or out != expected:
        return ["consistent names by kind of disk: exit %d\n--- expected\n%s\n--- actual\n%s" %
                (r.returncode, expected, out)]
    return []


def main():
    program = os.path.abspath(sys.argv[1])
    absent = missing(("mkfs.fat", "mcopy", "mmd", "mtype", "fsck.fat"))
    if absent:
        print("skipped: %s missing" % ", ".join(absent))
        return 77
    failures = []
    scratch = tempfile.mkdtemp(prefix="diskfiles-")
    try:
        binary = bytes((i * 7 + 3) % 256 for i in range(70000))
        script = b"echo one\r\n"
        fat_image(os.path.join(scratch, "u1.img"), 12, 8192, {"readme.txt": b"on the stick\r\n"})
        fat_image(os.path.join(scratch, "p1.img"), 16, 16384,
                  {"top.nsh": script, "scripts/one.nsh": script, "scripts/deep/two.nsh": script,
                   "from-tools.bin": binary})
        fat_image(os.path.join(scratch, "p2.img"), 32, 40000, {})
        usb, sata = os.path.join(scratch, "usb.img"), os.path.join(scratch, "disk.img")
        make_disk(usb, [os.path.join(scratch, "u1.img")], 2)
        make_disk(sata, [os.path.join(scratch, "p1.img"), os.path.join(scratch, "p2.img")], 1)
        machine = os.path.join(scratch, "machine.txt")
        with open(machine, "w") as f:
            f.write("[disk]\nimage = usb.img\nattach = usb\nport = 1\ninterface = 0\n[disk]\nimage = disk.img\n")
        with open(os.path.join(scratch, "w.nsh"), "w") as f:
            f.write(WRITER)
        with open(os.path.join(scratch, "pattern.nsh"), "w") as f:
            f.write("echo -off\nfor %a in fs1:\\*\\*.nsh\n  echo %a\nendfor\n")
        for name in ("w.nsh", "pattern.nsh"):
            run(["mcopy", "-o", "-i", sata + "@@1M", os.path.join(scratch, name), "::/" + name])

        # Names, path and a pattern one level down.
        r = shell(program, machine, ["map", "echo %path%", "fs1:\\pattern.nsh"], scratch)
        out = r.stdout.decode(errors="replace")
        expected = ("Shell> map\n" + EXPECTED_MAP + "Shell> echo %path%\n" + EXPECTED_PATH + "\n" +
                    "Shell> fs1:\\pattern.nsh\nShell> echo -off\nFS1:\\scripts\\one.nsh\nShell> ")
        if r.returncode != 0 or out != expected:
            failures.append("mapping and pattern: exit %d\n--- expected\n%s\n--- actual\n%s" %
                            (r.returncode, expected, out))

        # Both directions at once: the shell copies a file mtools wrote and
        # mtools reads the copy back; then the shell's writes in bulk.
        r = shell(program, machine, ["fs1:", "w.nsh", "type -a from-tools.bin > NUL", "fs0:", "type readme.txt"],
                  scratch)
        out = r.stdout.decode(errors="replace")
        if r.returncode != 0 or "on the stick" not in out or "Error" in out:
            failures.append("writer run: exit %d\n%s\n%s" % (r.returncode, out[-2000:], r.stderr.decode()[-500:]))
        copied = run(["mtype", "-i", sata + "@@1M", "::/many/copied.bin"]).stdout
        if copied != binary:
            failures.append("the shell's copy of a file mtools wrote differs (%d bytes, expected %d)" %
                            (len(copied), len(binary)))
        greeting = run(["mtype", "-i", sata + "@@1M", "::/greeting.txt"]).stdout
        if greeting != "hello from the shell\r\n".encode("utf-16-le").join([b"\xff\xfe", b""]):
            failures.append("greeting.txt as mtools reads it: %r" % greeting)
        listing = run(["mdir", "-b", "-i", sata + "@@1M", "::/many"]).stdout.decode().split()
        names = sorted(os.path.basename(n) for n in listing)
        want = sorted(["copied.bin"] + ["renamed%d.txt" % i for i in range(1, 121, 2)] +
                      ["f%d.txt" % i for i in range(1, 121) if i % 2 == 0 and (i - 2) % 4 != 0])
        if names != want:
            failures.append("files after the writes: %s" % " ".join(names))
        for i in (3, 119):
            data = run(["mtype", "-i", sata + "@@1M", "::/many/renamed%d.txt" % i]).stdout
            if data != ("file %d\r\n" % i).encode():
                failures.append("renamed%d.txt holds %r" % (i, data))
        fsck = subprocess.run(["fsck.fat", "-n", partition(sata, 1, 16, scratch, "check1.img")],
                              capture_output=True, text=True)
        if fsck.returncode != 0:
            failures.append("fsck.fat after the writes:\n" + fsck.stdout + fsck.stderr)

        # A copy that does not fit the 8 MiB stick: reported, nothing left
        # behind, the volume still sound.
        big = os.path.join(scratch, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(9 * MIB))
        run(["mcopy", "-o", "-i", sata + "@@17M", big, "::/big.bin"])
        r = shell(program, machine, ["cp fs2:\\big.bin fs0:\\big.bin", "echo %lasterror%"], scratch)
        out = r.stdout.decode(errors="replace")
        if r.returncode != 0 or "cp: Copy failure: insufficient capacity on destination media.\n" not in out or \
                not out.endswith("Shell> echo %lasterror%\n0xB\nShell> "):
            failures.append("a copy to a full volume: exit %d\n%s" % (r.returncode, out))
        leftover = subprocess.run(["mdir", "-b", "-i", usb + "@@1M", "::/"], capture_output=True, text=True).stdout
        if "big.bin" in leftover.lower():
            failures.append("a partial big.bin was left on the stick: " + leftover)
        fsck = subprocess.run(["fsck.fat", "-n", partition(usb, 1, 8, scratch, "check0.img")],
                              capture_output=True, text=True)
        if fsck.returncode != 0:
            failures.append("fsck.fat after the failed copy:\n" + fsck.stdout + fsck.stderr)
        failures += kinds_of_disk(program, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
