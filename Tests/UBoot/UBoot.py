"""Booting the project's images under U-Boot's UEFI in QEMU (software
emulation) with the serial console on a pipe.

    with Machine(esp_files={"EFI/BOOT/BOOTX64.EFI": shell}) as m:
        m.boot_shell("-nostartup")      # interrupt autoboot, set bootargs, bootefi
        m.expect("Shell> ")
        m.send("ver\\r")

The disk is a GPT image with one FAT32 EFI system partition filled with
mtools; files can be read back afterwards with read_file().
"""
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "Tools"))

UBOOT_ROM = "/usr/lib/u-boot/qemu-x86_64/u-boot.rom"
PARTITION_OFFSET = 1024 * 1024  # MakeDisk.py aligns the first partition at 1 MiB


def tools_missing():
    needed = ["qemu-system-x86_64", "mkfs.fat", "mcopy", "mmd"]
    missing = [t for t in needed if shutil.which(t) is None]
    if not os.path.exists(UBOOT_ROM):
        missing.append(UBOOT_ROM)
    return missing


class Timeout(Exception):
    pass


class Machine:
    def __init__(self, esp_files, esp_kib=40000, log=None):
        self.dir = tempfile.mkdtemp(prefix="uboot-")
        self.esp_files = esp_files
        self.esp_kib = esp_kib
        self.output = b""
        self.matched = 0
        self.log = log
        self.proc = None

    def __enter__(self):
        self.disk = os.path.join(self.dir, "disk.img")
        part = os.path.join(self.dir, "esp.img")
        subprocess.run(["mkfs.fat", "-F", "32", "-C", part, str(self.esp_kib)], check=True, capture_output=True)
        for target, source in self.esp_files.items():
            parts = target.split("/")
            for depth in range(1, len(parts)):
                subprocess.run(["mmd", "-D", "s", "-i", part, "::/" + "/".join(parts[:depth])], capture_output=True)
            subprocess.run(["mcopy", "-o", "-i", part, source, "::/" + target], check=True)
        subprocess.run([sys.executable, os.path.join(HERE, "..", "..", "Tools", "MakeDisk.py"), self.disk, part,
                        "--esp", "--seed", "1"], check=True)
        os.unlink(part)
        self.start()
        return self

    def start(self):
        self.proc = subprocess.Popen(
            ["qemu-system-x86_64", "-bios", UBOOT_ROM, "-m", "512M", "-nographic", "-nic", "none", "-no-reboot",
             "-accel", "tcg", "-drive", "if=virtio,format=raw,file=" + self.disk],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.started = time.monotonic()

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc = None

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def expect(self, pattern, timeout=60):
        """Reads serial output until the regular expression matches the text
        shown since the last match (control sequences removed); returns the match."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            text = screen_text(self.output)
            m = regex.search(text, self.matched)
            if m:
                self.matched = m.end()
                return m
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                raise Timeout("no %r within %ss; output ends with:\n%s" % (pattern, timeout,
                              self.output[-2000:].decode(errors="replace")))
            ready, _, _ = select.select([self.proc.stdout], [], [], min(left, 0.5))
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    continue
                self.output += chunk
                if self.log:
                    self.log.write(chunk.decode(errors="replace"))
                # U-Boot asks the terminal for its size; answer as a terminal would.
                if b"\x1b[6n" in chunk:
                    self.send("\x1b[25;80R")

    def boot_shell(self, bootargs, image="EFI/BOOT/BOOTX64.EFI"):
        """Stops autoboot and starts the image with bootargs as its load options."""
        self.expect(r"autoboot")
        self.send("\r")
        self.expect(r"=> ")
        self.send("setenv bootargs '%s'\r" % bootargs)
        self.expect(r"=> ")
        self.send("virtio scan; load virtio 0:1 ${kernel_addr_r} %s; bootefi ${kernel_addr_r}\r" % image)

    def read_file(self, path):
        """A file of the ESP after the machine stopped (mtools)."""
        self.stop()
        out = os.path.join(self.dir, "read.out")
        subprocess.run(["mcopy", "-o", "-n", "-i", "%s@@%d" % (self.disk, PARTITION_OFFSET), "::/" + path, out],
                       check=True, capture_output=True)
        with open(out, "rb") as f:
            return f.read()


def screen_text(raw):
    """Serial output without terminal control sequences and carriage returns."""
    text = raw.decode(errors="replace")
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[78]", "", text)
    return text.replace("\r", "")
