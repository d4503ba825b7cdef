// The protocol a driver uses to say which version of the UEFI specification
// it was written for.
#pragma once

#include <Uefi/UefiBaseType.h>

inline EFI_GUID gEfiDriverSupportedEfiVersionProtocolGuid = {
    0x5C198761, 0x16A8, 0x4E69, {0x97, 0x2C, 0x89, 0xD6, 0x79, 0x54, 0xF8, 0x1D}};

struct EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL {
  UINT32 Length;           // of this structure
  UINT32 FirmwareVersion;  // (major << 16) | minor
};
