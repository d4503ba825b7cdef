#!/usr/bin/env python3
"""Commands meeting a disk that fails, with what they must report and the
data that must stay safe. The disk is a GPT image with one FAT16 volume
made here with mkfs.fat and mtools; the hosted firmware makes its block
writes or reads fail ([disk] fail-writes-after / fail-reads-after).

  - Every write refused: redirection, cp, rm and mkdir each report the
    failure, reading still works, and the image is byte for byte what it
    was.
  - Reads failing part-way through a file: type reports the failed
    operation, cp reports the read error and leaves no partial copy on the
    healthy volume it was copying to.
Skipped (77) when the FAT tools are missing.
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from DiskTools import make_disk, missing, run, shell  # noqa: E402


WRITES_FAIL = r"""Shell> fs0:
FS0:\> echo x > new.txt
Unable to redirect file.
Command Error Status: Device Error
FS0:\> cp keep.txt copy.txt
Copying FS0:\keep.txt -> FS0:\copy.txt
cp: The destination file 'FS0:\copy.txt' failed to open with create.
FS0:\> rm keep.txt
Deleting 'FS0:\keep.txt'
Delete error: Warning Delete Failure
FS0:\> mkdir d
Directory 'd' unable to create.
FS0:\> type small.txt
still readable

FS0:\> """

READS_FAIL = r"""Shell> type fs0:\keep.txt >a fs1:\typed.txt
Shell> echo %lasterror%
0x2
Shell> cp fs0:\keep.txt fs1:\copy.txt
Copying FS0:\keep.txt -> fs1:\copy.txt
cp: reading 'FS0:\keep.txt': IO Error 
Shell> echo %lasterror%
0x7
Shell> """






def main():
    program = os.path.abspath(sys.argv[1])
    absent = missing(("mkfs.fat", "mcopy"))
    if absent:
        print("skipped: %s missing" % ", ".join(absent))
        return 77
    failures = []
    scratch = tempfile.mkdtemp(prefix="diskfaults-")
    try:
        part, disk = os.path.join(scratch, "p.img"), os.path.join(scratch, "disk.img")
        run(["mkfs.fat", "-F", "16", "-C", part, "16384"])
        keep = ("precious data\r\n" * 2000).encode()
        for name, data in (("keep.txt", keep), ("small.txt", b"still readable\r\n")):
            with open(os.path.join(scratch, name), "wb") as f:
                f.write(data)
            run(["mcopy", "-i", part, os.path.join(scratch, name), "::/" + name])
        make_disk(disk, [part], 1)
        original = open(disk, "rb").read()

        machine = os.path.join(scratch, "writes.txt")
        with open(machine, "w") as f:
            f.write("[disk]\nimage = disk.img\nfail-writes-after = 0\n")
        r = shell(program, machine, ["fs0:", "echo x > new.txt", "cp keep.txt copy.txt", "rm keep.txt", "mkdir d",
                                     "type small.txt"], scratch)
        out = r.stdout.decode(errors="replace")
        if r.returncode != 0 or out != WRITES_FAIL:
            failures.append("writes refused: exit %d\n--- expected\n%s\n--- actual\n%s" % (r.returncode, WRITES_FAIL,
                                                                                          out))
        if open(disk, "rb").read() != original:
            failures.append("the disk changed although every write was refused")

        # Ten block reads after start-up are enough to mount the volume and
        # begin the file, not to finish it.
        host = os.path.join(scratch, "host")
        os.mkdir(host)
        machine = os.path.join(scratch, "reads.txt")
        with open(machine, "w") as f:
            f.write("[disk]\nimage = disk.img\nfail-reads-after = 10\n[filesystem]\npath = host\n")
        r = shell(program, machine, ["type fs0:\\keep.txt >a fs1:\\typed.txt", "echo %lasterror%",
                                     "cp fs0:\\keep.txt fs1:\\copy.txt", "echo %lasterror%"], scratch)
        out = r.stdout.decode(errors="replace")
        if r.returncode != 0 or out != READS_FAIL:
            failures.append("reads failing: exit %d\n--- expected\n%s\n--- actual\n%s" % (r.returncode, READS_FAIL,
                                                                                         out))
        typed = open(os.path.join(host, "typed.txt"), "rb").read() if os.path.exists(
            os.path.join(host, "typed.txt")) else b""
        if b"type: Operation was not successful on 'FS0:\\keep.txt'" not in typed or not keep.startswith(
                typed.split(b"type:")[0]):
            failures.append("type's output on a failing read: %r" % typed[-200:])
        if os.path.exists(os.path.join(host, "copy.txt")):
            failures.append("a partial copy was left behind after a read error")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
