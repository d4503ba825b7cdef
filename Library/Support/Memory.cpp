// Pool allocation through the firmware's boot services.
#include <Library/Support/Globals.h>
#include <Library/Support/Memory.h>

EFI_HANDLE gImageHandle;
EFI_SYSTEM_TABLE *gST;
EFI_BOOT_SERVICES *gBS;
EFI_RUNTIME_SERVICES *gRT;

// Must run before anything allocates or prints, since those paths go through gBS and gST;
// SystemTable must not be null.
void SetFirmwareTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
}

void *AllocatePool(UINTN Size) {
  void *Buffer = nullptr;
  if (gBS->AllocatePool(EfiBootServicesData, Size, &Buffer) != EFI_SUCCESS) return nullptr;
  return Buffer;
}

void *AllocateZeroPool(UINTN Size) {
  void *Buffer = AllocatePool(Size);
  if (Buffer != nullptr) ZeroMem(Buffer, Size);
  return Buffer;
}

void *AllocateCopyPool(UINTN Size, const void *Source) {
  void *Buffer = AllocatePool(Size);
  if (Buffer != nullptr) CopyMem(Buffer, Source, Size);
  return Buffer;
}

// Allocates before it frees, so after a null return the caller still owns Old. Growing from 8 to
// 12 bytes copies 8 and leaves the last 4 zero from AllocateZeroPool.
void *ReallocatePool(UINTN OldSize, UINTN NewSize, void *Old) {
  void *Buffer = AllocateZeroPool(NewSize);
  if (Buffer == nullptr) return nullptr;
  if (Old != nullptr) {
    CopyMem(Buffer, Old, OldSize < NewSize ? OldSize : NewSize);
    FreePool(Old);
  }
  return Buffer;
}

// Null is skipped, so callers may pass a buffer that was never allocated.
void FreePool(void *Buffer) {
  if (Buffer != nullptr) gBS->FreePool(Buffer);
}
