// LoadImage: PE32+ images from a buffer or a device path.
#include "Image.h"

namespace Hosted {

EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}

}  // namespace Hosted
