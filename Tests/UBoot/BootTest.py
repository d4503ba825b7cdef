#!/usr/bin/env python3
"""Shell.efi boots under U-Boot's UEFI in QEMU: the banner and the prompt
appear on the serial console, and a typed command line is run."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import UBoot  # noqa: E402


def main():
    shell = sys.argv[1]
    missing = UBoot.tools_missing()
    if missing:
        print("skipped: missing " + ", ".join(missing))
        return 77
    print("Shell.efi: %d bytes" % os.path.getsize(shell))
    with UBoot.Machine({"EFI/BOOT/BOOTX64.EFI": shell}) as m:
        m.boot_shell("Shell.efi -nostartup")
        begin = time.monotonic()
        m.expect(r"UEFI Interactive Shell v2\.2")
        m.expect(r"Quennix")
        m.expect(r"UEFI v\d+\.\d+ \(Das U-Boot, 0x[0-9A-F]{8}\)")
        m.expect(r"Shell> ")
        print("bootefi to prompt: %.2f s (QEMU start to prompt %.2f s)" % (time.monotonic() - begin,
                                                                        time.monotonic() - m.started))
        m.send("nosuchcommand\r")
        m.expect(r"'nosuchcommand' is not recognized as an internal or external command")
        m.expect(r"Shell> ")
    return 0


if __name__ == "__main__":
    sys.exit(main())
