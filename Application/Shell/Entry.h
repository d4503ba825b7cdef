// The shell image's entry point, the same on real firmware and hosted.
#pragma once

#include <Uefi.h>

EFI_STATUS EFIAPI ShellImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
