// The bus-specific driver override protocol: a bus driver names the drivers
// that should manage one of its children before any other (an option ROM's
// driver, for instance).
#pragma once

#include <Uefi/UefiBaseType.h>

inline EFI_GUID gEfiBusSpecificDriverOverrideProtocolGuid = {
    0x3BC1B285, 0x8A15, 0x4A82, {0xAA, 0xBF, 0x4D, 0x7D, 0x13, 0xFB, 0x32, 0x65}};

struct EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL {
  // Called first with a null handle; each call gives the image handle after
  // the one passed in, and EFI_NOT_FOUND after the last.
  EFI_STATUS(EFIAPI *GetDriver)(EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL *This, EFI_HANDLE *DriverImageHandle);
};
