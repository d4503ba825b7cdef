// The firmware management protocol: the images of a device's firmware.
#pragma once

#include <Uefi/UefiBaseType.h>

// Lists, reads, checks and replaces the firmware images of a device. GetImageInfo comes first: it
// fills an array of descriptors whose ImageIndex then selects the image in GetImage, CheckImage
// and SetImage. Package calls act on the set as a whole.
inline EFI_GUID gEfiFirmwareManagementProtocolGuid = {
    0x86C77A67, 0x0B97, 0x4633, {0xA1, 0x87, 0x49, 0x10, 0x4D, 0x06, 0x85, 0xC7}};

#define IMAGE_ATTRIBUTE_IMAGE_UPDATABLE 0x0000000000000001ULL
#define IMAGE_ATTRIBUTE_RESET_REQUIRED 0x0000000000000002ULL
#define IMAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED 0x0000000000000004ULL
#define IMAGE_ATTRIBUTE_IN_USE 0x0000000000000008ULL
#define IMAGE_ATTRIBUTE_UEFI_IMAGE 0x0000000000000010ULL
#define IMAGE_ATTRIBUTE_DEPENDENCY 0x0000000000000020ULL

#define EFI_FIRMWARE_IMAGE_DESCRIPTOR_VERSION 4

// Descriptor versions add fields at the end: LowestSupportedImageVersion
// from 2, the last-attempt fields and HardwareInstance from 3, Dependencies
// from 4. Descriptors follow each other at the stride the driver reports.
struct EFI_FIRMWARE_IMAGE_DESCRIPTOR {
  // Counts from 1, so it is not the descriptor's array position.
  UINT8 ImageIndex;
  EFI_GUID ImageTypeId;
  UINT64 ImageId;
  CHAR16 *ImageIdName;
  UINT32 Version;
  CHAR16 *VersionName;
  UINTN Size;
  UINT64 AttributesSupported;
  // A bit here means something only if the same bit is set in AttributesSupported; otherwise its
  // state is unknown, not false.
  UINT64 AttributesSetting;
  UINT64 Compatibilities;
  // Check the reported descriptor version before reading from here on: in a shorter, older
  // descriptor these offsets fall in the next entry or past the buffer.
  UINT32 LowestSupportedImageVersion;
  UINT32 LastAttemptVersion;
  UINT32 LastAttemptStatus;
  UINT64 HardwareInstance;
  VOID *Dependencies;
};

struct EFI_FIRMWARE_MANAGEMENT_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS)(UINTN Completion);

struct EFI_FIRMWARE_MANAGEMENT_PROTOCOL {
  // Call with *ImageInfoSize zero to get EFI_BUFFER_TOO_SMALL and the size needed, then again with
  // a buffer. Entry i lies at ImageInfo + i * *DescriptorSize in bytes; indexing by sizeof breaks
  // when the driver uses another version.
  EFI_STATUS(EFIAPI *GetImageInfo)
  (EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINTN *ImageInfoSize, EFI_FIRMWARE_IMAGE_DESCRIPTOR *ImageInfo,
   UINT32 *DescriptorVersion, UINT8 *DescriptorCount, UINTN *DescriptorSize, UINT32 *PackageVersion,
   CHAR16 **PackageVersionName);
  EFI_STATUS(EFIAPI *GetImage)(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT8 ImageIndex, VOID *Image, UINTN *ImageSize);
  // Progress may be null. A non-null *AbortReason on return is a pool string the caller frees.
  EFI_STATUS(EFIAPI *SetImage)
  (EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT8 ImageIndex, const VOID *Image, UINTN ImageSize, const VOID *VendorCode,
   EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress, CHAR16 **AbortReason);
  EFI_STATUS(EFIAPI *CheckImage)
  (EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT8 ImageIndex, const VOID *Image, UINTN ImageSize,
   UINT32 *ImageUpdatable);
  EFI_STATUS(EFIAPI *GetPackageInfo)
  (EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT32 *PackageVersion, CHAR16 **PackageVersionName,
   UINT32 *PackageVersionNameMaxLen, UINT64 *AttributesSupported, UINT64 *AttributesSetting);
  EFI_STATUS(EFIAPI *SetPackageInfo)
  (EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, const VOID *Image, UINTN ImageSize, const VOID *VendorCode,
   UINT32 PackageVersion, const CHAR16 *PackageVersionName);
};
