// The firmware volume protocol, as far as reading a file's sections goes
// (the user-interface name of a driver loaded from a volume).
#pragma once

#include <Uefi/UefiBaseType.h>

// Gives access to the files of a firmware volume, each named by a GUID and made of typed sections.
// To fetch a driver's display name, pass the file's GUID and EFI_SECTION_USER_INTERFACE to
// ReadSection. Members that go unused still have to be declared, since they fix the offsets of
// those after them.
inline EFI_GUID gEfiFirmwareVolume2ProtocolGuid = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};

typedef UINT8 EFI_SECTION_TYPE;
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
typedef UINT64 EFI_FV_ATTRIBUTES;

#define EFI_SECTION_PE32 0x10
// The section's content is a null-terminated CHAR16 string.
#define EFI_SECTION_USER_INTERFACE 0x15
#define EFI_SECTION_VERSION 0x14

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_STATUS(EFIAPI *GetVolumeAttributes)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, EFI_FV_ATTRIBUTES *FvAttributes);
  EFI_STATUS(EFIAPI *SetVolumeAttributes)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, EFI_FV_ATTRIBUTES *FvAttributes);
  // A null Buffer asks only for size, type and attributes, whereas a null *Buffer makes the volume
  // allocate the contents for the caller to free.
  EFI_STATUS(EFIAPI *ReadFile)
  (const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid, VOID **Buffer, UINTN *BufferSize,
   EFI_FV_FILETYPE *FoundType, EFI_FV_FILE_ATTRIBUTES *FileAttributes, UINT32 *AuthenticationStatus);
  // With *Buffer null the volume allocates the section's bytes; the caller frees them.
  EFI_STATUS(EFIAPI *ReadSection)
  (const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid, EFI_SECTION_TYPE SectionType,
   UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize, UINT32 *AuthenticationStatus);
  EFI_STATUS(EFIAPI *WriteFile)
  (const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, UINT32 NumberOfFiles, UINT32 WritePolicy, VOID *FileData);
  // Key holds the search position: zero its KeySize bytes before the first call and pass it back
  // unchanged after that. FileType is also an input, the type to match, and must be set again
  // before each call.
  EFI_STATUS(EFIAPI *GetNextFile)
  (const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key, EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
   EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size);
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_STATUS(EFIAPI *GetInfo)
  (const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *SetInfo)
  (const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *InformationType, UINTN BufferSize, const VOID *Buffer);
};
