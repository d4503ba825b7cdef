// The vendor GUID under which hardware error records (HwErrRec####) live;
// only variables of this GUID may carry EFI_VARIABLE_HARDWARE_ERROR_RECORD.
#pragma once

#include <Uefi/UefiBaseType.h>

inline EFI_GUID gEfiHardwareErrorVariableGuid = {
    0x414E6BDD, 0xE47B, 0x47CC, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}};
