// Image records shared by the image services (Image.cpp) and the PE loader
// (PeLoader.cpp).
#pragma once

#include <csetjmp>

#include "Firmware.h"

namespace Hosted {

struct ImageRecord {
  EFI_HANDLE Handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL Loaded{};
  EFI_IMAGE_ENTRY_POINT Entry = nullptr;
  std::vector<UINT8> FilePath;    // owned copy behind Loaded.FilePath
  std::vector<UINT8> DevicePath;  // the loaded-image device path, when known
  bool Started = false;
  std::jmp_buf *ExitJump = nullptr;
  EFI_STATUS ExitStatus = EFI_SUCCESS;
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  UINT16 Subsystem = 0;
  // Frees what the loader mapped for the image (PE images); null for native ones.
  std::function<void(ImageRecord &)> Release;
};

ImageRecord *FindImageRecord(EFI_HANDLE Handle);
// Installs the loaded-image protocols for a prepared record and takes it over.
EFI_STATUS RegisterImage(std::unique_ptr<ImageRecord> Image, EFI_HANDLE *ImageHandle);
// An owned copy of a device path, or empty when it is malformed.
std::vector<UINT8> CopyDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path);

// LoadImage boot service (PeLoader.cpp).
EFI_STATUS EFIAPI LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                            VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle);

}  // namespace Hosted
