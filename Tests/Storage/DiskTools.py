"""What the disk tests share: FAT volumes and disk images made with the FAT
tools and Tools/MakeDisk.py, partitions copied out for fsck.fat, and the
hosted shell run on a machine description with lines on standard input."""
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MAKEDISK = os.path.join(HERE, "..", "..", "Tools", "MakeDisk.py")
MIB = 1024 * 1024


def missing(tools):
    """The tools of the list that are not installed."""
    return [t for t in tools if shutil.which(t) is None]


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, **kw)


def fat_image(path, fat, kib, files):
    """A FAT12/16/32 volume of kib KiB holding files ({"dir/name": bytes})."""
    run(["mkfs.fat", "-F", str(fat), "-C", path, str(kib)])
    for target, data in files.items():
        parts = target.split("/")
        for depth in range(1, len(parts)):
            subprocess.run(["mmd", "-D", "s", "-i", path, "::/" + "/".join(parts[:depth])], capture_output=True)
        source = path + ".src"
        with open(source, "wb") as f:
            f.write(data)
        run(["mcopy", "-o", "-i", path, source, "::/" + target])
        os.remove(source)


def make_disk(disk, partitions, seed):
    """A GPT disk of the partition images, with GUIDs fixed by seed."""
    run([sys.executable, MAKEDISK, disk] + list(partitions) + ["--seed", str(seed)])


def partition(disk, offset_mib, size_mib, scratch, name):
    """Copies a partition out of a disk image so fsck.fat can look at it."""
    out = os.path.join(scratch, name)
    with open(disk, "rb") as src, open(out, "wb") as dst:
        src.seek(offset_mib * MIB)
        dst.write(src.read(size_mib * MIB))
    return out


def shell(program, machine, lines, cwd, timeout=300):
    """uefi-shell on the machine described in the file machine, typing lines."""
    command = [program, "--machine", machine, "--console", "plain", "--clock", "virtual", "--leak-check",
               "-nostartup", "-noversion", "-nomap"]
    return subprocess.run(command, input="\n".join(lines + [""]).encode(), cwd=cwd, capture_output=True,
                          timeout=timeout)
