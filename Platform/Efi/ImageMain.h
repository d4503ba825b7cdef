// Every UEFI image of the project supplies ImageMain; Entry.cpp calls it.
#pragma once

#include <Uefi.h>

EFI_STATUS EFIAPI ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
