// Handle indexes: the small numbers the shell shows for firmware handles
// and reads back, stable for as long as the shell runs.
#pragma once

#include <Uefi.h>

// The handle's index (1, 2, ...), given on first sight in the order the
// firmware lists handles; 0 for a null or vanished handle.
UINTN HandleToIndex(EFI_HANDLE Handle);
// The handle with that index, or null when there is none (any more).
EFI_HANDLE IndexToHandle(UINTN Index);
