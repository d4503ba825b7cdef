// The shell protocols as the libraries and commands reach them: bound once
// at start-up to the instances installed on the shell's image handle.
#pragma once

#include <Uefi.h>

extern EFI_SHELL_PROTOCOL *gShell;
extern EFI_SHELL_PARAMETERS_PROTOCOL *gShellParameters;

// Opens both protocols on the image handle; the shell protocol falls back to
// LocateProtocol. Gives EFI_NOT_FOUND when no shell protocol exists at all.
EFI_STATUS BindShellProtocols(EFI_HANDLE ImageHandle);
