// Device paths as text and back, in the text forms firmware and users know
// (PciRoot(0x0)/Pci(0x1,0x0)/...). Binary paths are untrusted: every entry
// point checks the path against its buffer before it reads a node.
#pragma once

#include <Library/Support/DevicePathUtil.h>
#include <Library/Support/Text.h>

// A newly allocated text for Path, or null (null or malformed path, no
// memory). DisplayOnly picks the shorter forms meant for people (Ata(0x0));
// AllowShortcuts the ACPI short forms (PciRoot(0x0) for Acpi(PNP0A03,0x0)).
// The firmware's device-path-to-text protocol does the work when it is
// offered (located once per image start, see Located.h); otherwise the
// shell's own converter does. BufferSize bounds the
// walk when the path comes from a buffer of known size (a variable, a file).
CHAR16 *DevicePathAsText(const EFI_DEVICE_PATH_PROTOCOL *Path, bool DisplayOnly, bool AllowShortcuts,
                         UINTN BufferSize = MaxDevicePathSize);
// The same, always with the shell's own converter (what the firmware is
// compared against, and the fallback).
CHAR16 *DevicePathAsTextBuiltin(const EFI_DEVICE_PATH_PROTOCOL *Path, bool DisplayOnly, bool AllowShortcuts,
                                UINTN BufferSize = MaxDevicePathSize);

// A newly allocated device path for Text (instances separated by ',', nodes
// by '/'), or null when the text is malformed or memory runs out.
EFI_DEVICE_PATH_PROTOCOL *DevicePathFromTextForm(const CHAR16 *Text);

// The order in which device paths are listed: null first, then by their
// comparison text (no display forms, no shortcuts) without regard to case;
// a path that cannot be converted sorts before one that can.
INTN CompareDevicePathsByText(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B);
