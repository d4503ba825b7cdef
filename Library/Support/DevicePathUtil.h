// Device-path utilities: sizes, copies and building paths node by node.
// Every walk checks node lengths against the path's limits.
#pragma once

#include <Uefi.h>

// Largest device path accepted, end node included.
constexpr UINTN MaxDevicePathSize = 0x10000;

bool DevicePathIsWellFormed(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize = MaxDevicePathSize);
// Bytes up to and including the end node; 0 for a null or malformed path.
UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);
EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path);
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *First,
                                           const EFI_DEVICE_PATH_PROTOCOL *Second);
EFI_DEVICE_PATH_PROTOCOL *AddDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                            const EFI_DEVICE_PATH_PROTOCOL *Node);
EFI_DEVICE_PATH_PROTOCOL *CreateDeviceNode(UINT8 Type, UINT8 SubType, UINT16 Length);
// A file-path node for FileName with an end node, after the device path of
// DeviceHandle when one is given.
EFI_DEVICE_PATH_PROTOCOL *MakeFileDevicePath(EFI_HANDLE DeviceHandle, const CHAR16 *FileName);
