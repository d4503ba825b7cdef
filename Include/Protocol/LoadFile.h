// The load-file protocols: devices that hand out a file for a device path
// without a file system (network boot, option ROMs, firmware volumes).
#pragma once

#include <Protocol/DevicePath.h>
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gEfiLoadFileProtocolGuid = {0x56EC3091, 0x954C, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline EFI_GUID gEfiLoadFile2ProtocolGuid = {0x4006C0C1, 0xFCB3, 0x403E, {0x99, 0x6D, 0x4A, 0x6C, 0x87, 0x24, 0xE0, 0x6D}};

struct EFI_LOAD_FILE_PROTOCOL;
// Called with a null Buffer (or one too small) it gives EFI_BUFFER_TOO_SMALL
// and the size needed in *BufferSize.
typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE)(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                          BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);

struct EFI_LOAD_FILE_PROTOCOL {
  EFI_LOAD_FILE LoadFile;
};

// The second form has the same shape; it never loads boot options, so
// BootPolicy is always FALSE when it is called.
typedef EFI_LOAD_FILE_PROTOCOL EFI_LOAD_FILE2_PROTOCOL;
